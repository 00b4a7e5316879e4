#pragma once
// A throw-away TLS identity for in-process fake servers: a self-signed certificate for
// 127.0.0.1 and localhost, made fresh at run time (nothing secret is committed). The client under
// test is told to trust `cert_pem` (written to a file) as its extra trust anchor.
#include <filesystem>
#include <string>
#include <vector>

namespace fragtide::testing {

struct TestTls {
  std::string cert_pem;
  std::string key_pem;

  // Writes the certificate to `path` and returns it, for a client's CA-file option.
  std::filesystem::path write_cert(const std::filesystem::path& path) const;
};

// A new EC P-256 key and a certificate valid from an hour ago for two days; `dns_names` are
// further host names it is valid for (a CDN host reached through a connection override).
TestTls make_test_tls(const std::vector<std::string>& dns_names = {});

}  // namespace fragtide::testing
