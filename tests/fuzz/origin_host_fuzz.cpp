// Fuzz target for the origin and host checks: a Host header, an Origin header, the scheme of the
// connection and the listen host and port of the service. Beyond "no crash": the host check never
// accepts a name outside the service's own (its loopback names and listen host, with its port);
// an accepted origin is http or https naming the request's own host and port, as read by a strict
// parser of its own here; the usual forms of a same-origin request are accepted; and a request
// that passes both checks can only come from a page of the service itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/ascii.hpp"
#include "web/host_check.hpp"
#include "web/origin.hpp"
#include "web/request.hpp"

namespace {

using namespace fragtide;
using fuzz::require;

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct Place {
  std::string host;  // lower case; IPv6 in brackets
  unsigned port = 0;
  bool operator==(const Place&) const = default;
};

// A host with an optional port, in the plainest form only: letters, digits, "." and "-" or an
// IPv6 address in brackets, then ":" and 1 to 5 digits. nullopt for anything else.
std::optional<Place> plain_place(std::string_view s, unsigned default_port) {
  Place p;
  std::size_t end = 0;
  if (!s.empty() && s.front() == '[') {
    end = s.find(']');
    if (end == std::string_view::npos || end < 2) return std::nullopt;
    for (char c : s.substr(1, end - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':') return std::nullopt;
    }
    ++end;
  } else {
    while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '.' || s[end] == '-')) ++end;
    if (end == 0) return std::nullopt;
  }
  p.host = lower(std::string(s.substr(0, end)));
  p.port = default_port;
  if (end == s.size()) return p;
  if (s[end] != ':') return std::nullopt;
  const std::string_view digits = s.substr(end + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  p.port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    p.port = p.port * 10 + static_cast<unsigned>(c - '0');
  }
  if (p.port > 65535) return std::nullopt;
  return p;
}

// An Origin in the plainest form: "http://" or "https://" (any case), a plain place, at most "/".
std::optional<Place> plain_origin(std::string_view origin) {
  const auto sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(std::string(origin.substr(0, sep)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = origin.substr(sep + 3);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  return plain_place(rest, scheme == "https" ? 443 : 80);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr const char* kListenHosts[] = {"127.0.0.1", "localhost", "::1", "0.0.0.0",
                                                 "192.168.1.20", "Stream-PC.lan"};
  const bool listed = in.ConsumeBool();
  const std::string listen = listed ? std::string(in.PickValueInArray(kListenHosts)) : in.ConsumeRandomLengthString(40);
  const auto port = in.ConsumeIntegral<std::uint16_t>();
  const bool secure = in.ConsumeBool();
  const std::string host = in.ConsumeRandomLengthString(80);
  const std::string origin = in.ConsumeRemainingBytesAsString();

  // The host check accepts the service's own names with its port, nothing else.
  const web::HostAllowList hosts(listen, port);
  std::vector<std::string> own;
  for (std::string name : {std::string("127.0.0.1"), std::string("localhost"), std::string("[::1]"), listen}) {
    if (name.empty()) continue;
    if (name.find(':') != std::string::npos && name.front() != '[') name = "[" + name + "]";
    own.push_back(lower(name) + ":" + std::to_string(port));
  }
  const bool host_ok = hosts.allows(host);
  require(!host_ok || host.empty() || std::find(own.begin(), own.end(), lower(host)) != own.end(),
          "the host check accepts only the service's own names with its port");
  for (const std::string& name : own) {
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    require(hosts.allows(name) && hosts.allows(upper), "the service's own names pass, in any case");
  }

  web::Request request;
  request.headers.emplace_back("Host", host);
  request.headers.emplace_back("Origin", origin);
  request.local_host = "127.0.0.1:" + std::to_string(port);
  request.secure = secure;
  const bool same = web::same_origin(request);
  if (origin.empty()) {
    require(same, "a request without an Origin passes");
    return 0;
  }
  const auto from = plain_origin(origin);
  const auto to = plain_place(request.host(), secure ? 443 : 80);
  if (same) {
    // Forms this strict reader does not take (percent escapes, odd ports) must not pass either
    // unless they mean the same place; only plain forms are compared here.
    if (from && to) require(*from == *to, "an accepted Origin names the request's own host and port");
    // The listen host is configuration, not input: this holds for the names a service is given.
    if (host_ok && from && listed) {
      const Place place = *from;
      const std::string written = place.host + ":" + std::to_string(place.port);
      require(std::find(own.begin(), own.end(), written) != own.end(),
              "a request passing both checks comes from the service's own names");
    }
  } else if (from && to && *from == *to && from->port != 0 && from->host.find('[') == std::string::npos) {
    require(false, "a plain same-origin request is accepted");
  }
  return 0;
}
