/*
 * Looks up headers, cookies, query values and path parameters in the plain request fields,
 * scanning the raw text anew on each call. Absent headers, cookies and query values come back as
 * nullopt, while an undeclared path parameter throws.
 */
#include "web/request.hpp"

#include <charconv>
#include <stdexcept>

#include "web/ascii.hpp"
#include "web/url_codec.hpp"

namespace fragtide::web {
namespace {

// A cookie value in double quotes loses them and its backslash escapes.
std::string unquote_cookie(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash is skipped and the next character taken literally, so a\"b becomes a"b; a lone
    // backslash at the end is kept.
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // Cookie: a=b; c="d" (every Cookie header line is searched, the first pair of that name wins).
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "cookie")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = rest.substr(0, semi);
      // rest moves on before the pair is examined, so the continue below cannot loop forever on a
      // pair without an equals sign.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      // Cookie names are compared with case, unlike header names.
      if (trim_ows(pair.substr(0, eq)) == name) return unquote_cookie(trim_ows(pair.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::optional<std::string> Request::query(std::string_view name) const {
  std::string_view rest = query_string;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The key is decoded before the comparison, so an escaped name still matches. For "a&b=1" the
    // key "a" has no equals sign and yields an empty string, which differs from the nullopt of an
    // absent key.
    const std::string key = percent_decode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

const std::string& Request::param(std::string_view name) const {
  const auto it = params.find(std::string(name));
  if (it == params.end()) throw std::out_of_range("undeclared path parameter");
  return it->second;
}

std::int64_t Request::param_int(std::string_view name) const {
  const std::string& text = param(name);
  std::int64_t value = 0;
  // from_chars stops at the first character it cannot use, so the end check rejects "12x"; a
  // number beyond 64 bits sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) {
    throw ValidationError("path parameter is not an integer");
  }
  return value;
}

std::string Request::host() const {
  auto h = header("host");
  // An empty Host header counts as missing.
  return h && !h->empty() ? *h : local_host;
}

}  // namespace fragtide::web
