#pragma once
// One HTTP request as the handlers see it. Built by the server from the parsed Beast request;
// plain data so that tests and handlers need no Beast types.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide::web {

struct Request {
  std::string method;  // upper case: "GET", "POST", ...
  std::string target;  // raw request target, path plus query
  std::string path;    // percent-decoded path without the query
  std::string query_string;
  HeaderList headers;  // in arrival order, names as sent
  std::string body;

  // Filled by the router: path parameters by name (text as matched; integer parameters are
  // checked before the handler runs), and the body after the route's schema (defaults filled).
  std::map<std::string, std::string> params;
  Json json;

  std::string peer;        // peer address text ("127.0.0.1"), empty when unknown
  std::string local_host;  // the server's own "host:port", used when Host is missing
  bool secure = false;     // arrived over https

  // Per-request values set by a route guard (for example the signed-in creator row).
  Json state = Json::object();

  // Case-insensitive header lookup; the first occurrence wins.
  std::optional<std::string> header(std::string_view name) const;
  // Cookie from the Cookie header(s); nullopt when absent.
  std::optional<std::string> cookie(std::string_view name) const;
  // Percent-decoded query parameter; the first occurrence wins.
  std::optional<std::string> query(std::string_view name) const;
  // Path parameter declared in the route template; throws std::out_of_range when undeclared.
  const std::string& param(std::string_view name) const;
  std::int64_t param_int(std::string_view name) const;
  // The request's own base network location: the Host header, else local_host.
  std::string host() const;
};

}  // namespace fragtide::web
