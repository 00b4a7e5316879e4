/*
 * Builds complete host:port texts once at construction, then compares a request's Host header with
 * whole entries, so the port must match too.
 */
#include "web/host_check.hpp"

#include "web/ascii.hpp"

namespace fragtide::web {

HostAllowList::HostAllowList(std::string_view listen_host, std::uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) allowed_.push_back(name + suffix);
  std::string host(listen_host);
  // Brackets keep an IPv6 address's colons apart from the port's: ::1 with port 8080 becomes
  // [::1]:8080.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  if (!host.empty()) allowed_.push_back(host + suffix);
}

bool HostAllowList::allows(std::string_view host_header) const {
  if (host_header.empty()) return true;
  for (const auto& name : allowed_) {
    if (iequals(host_header, name)) return true;
  }
  return false;
}

}  // namespace fragtide::web
