// Fuzz target for cookie and header reading. Half the inputs are a raw request head, parsed by the
// HTTP parser the server uses (with its header limit) and turned into a request as the server
// does; the other half are cookies set by the service's own Set-Cookie lines and sent back among
// other cookies, on one Cookie line or several. Beyond "no crash": a header reads back as the
// first field of its name whatever the case of the name asked for, and a cookie set by the
// service reads back as the value it was set to, as long as no earlier cookie has its name.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/ascii.hpp"
#include "web/request.hpp"
#include "web/response.hpp"
#include "web/server.hpp"

namespace {

using namespace fragtide;
using fuzz::require;
namespace http = boost::beast::http;

constexpr std::string_view kSession = "ft_session";

// What a browser may keep as a cookie name or value: printable ASCII without separators.
std::string cookie_octets(std::string s, bool name) {
  std::erase_if(s, [name](char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\' || (name && c == '=');
  });
  return s;
}

std::string flip_case(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

void raw_head(std::string_view head) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(web::ServerOptions{}.header_limit));
  parser.eager(false);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head.data(), head.size()), ec);
  if (ec || !parser.is_header_done()) return;
  web::Request r;
  for (const auto& field : parser.get()) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  for (const auto& header : r.headers) {
    const std::string& name = header.first;
    const auto first = std::find_if(r.headers.begin(), r.headers.end(),
                                    [&](const auto& h) { return web::iequals(h.first, name); });
    require(r.header(name) == first->second && r.header(flip_case(name)) == first->second,
            "a header reads back as the first field of its name, in any case");
  }
  const auto session = r.cookie(kSession);
  std::size_t cookie_bytes = 0;
  for (const auto& [name, value] : r.headers) {
    if (web::iequals(name, "cookie")) cookie_bytes += value.size();
  }
  require(!session || session->size() <= cookie_bytes, "a cookie value comes from a Cookie line");
}

void round_trip(FuzzedDataProvider& in) {
  // Cookies the service sets, then other cookies of the browser, in a mixed order.
  std::vector<std::pair<std::string, std::string>> jar;
  const int count = in.ConsumeIntegralInRange(1, 6);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeBool() ? std::string(kSession) : cookie_octets(in.ConsumeRandomLengthString(16), true);
    if (name.empty()) name = "c";
    web::Response response;
    web::Cookie cookie;
    cookie.name = name;
    cookie.value = cookie_octets(in.ConsumeRandomLengthString(48), false);
    if (in.ConsumeBool()) cookie.value = "\"" + cookie.value + "\"";
    cookie.max_age = in.ConsumeIntegral<std::int32_t>();
    response.set_cookie(cookie);
    // The browser keeps the first pair of the line, the attributes stay with it.
    const std::string line = *response.header("Set-Cookie");
    const std::string pair = line.substr(0, line.find(';'));
    const auto eq = pair.find('=');
    jar.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
  }
  web::Request r;
  std::string cookie_line;
  for (const auto& [name, value] : jar) {
    if (!cookie_line.empty() && in.ConsumeBool()) {
      r.headers.emplace_back(in.ConsumeBool() ? "Cookie" : "cookie", cookie_line);
      cookie_line.clear();
    }
    if (!cookie_line.empty()) cookie_line += in.ConsumeBool() ? "; " : ";";
    cookie_line += name + "=" + value;
  }
  r.headers.emplace_back("Cookie", cookie_line);
  for (const auto& cookie : jar) {
    const std::string& name = cookie.first;
    const auto first = std::find_if(jar.begin(), jar.end(), [&](const auto& c) { return c.first == name; });
    std::string expected = first->second;
    if (expected.size() >= 2 && expected.front() == '"' && expected.back() == '"') {
      expected = expected.substr(1, expected.size() - 2);
    }
    require(r.cookie(name) == expected, "a cookie set by the service reads back as its value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    raw_head(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider in(data + 1, size - 1);
    round_trip(in);
  }
  return 0;
}
