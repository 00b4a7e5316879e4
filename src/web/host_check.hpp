#pragma once
// Which Host headers the server answers. A page served from any other name that resolves to this
// machine (DNS rebinding) would otherwise pass as same-origin and drive the service; so only the
// service's own names are accepted: its loopback names with its port, and the configured listen
// host when it is not a loopback name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fragtide::web {

class HostAllowList {
 public:
  HostAllowList(std::string_view listen_host, std::uint16_t port);

  // True for "127.0.0.1:<port>", "localhost:<port>", "[::1]:<port>" (names without case) and the
  // listen host with the port; true for an empty header (HTTP/1.0 clients send none, and
  // browsers always send one).
  bool allows(std::string_view host_header) const;

 private:
  std::vector<std::string> allowed_;  // lower case "<name>:<port>"
};

}  // namespace fragtide::web
