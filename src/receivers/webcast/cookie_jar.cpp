/*
 * Builds a cookie map from header text and turns it back into one Cookie header. The constructor
 * and both add functions lead to put, which checks a single pair and either stores it or drops it
 * silently, so one malformed pair does not cost the others.
 */
#include "receivers/webcast/cookie_jar.hpp"

namespace fragtide::webcast {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool is_session_cookie(const std::string& name) {
  return name.rfind("sessionid", 0) == 0 || name.rfind("sid_", 0) == 0 || name == "tt-target-idc";
}

}  // namespace

CookieJar::CookieJar(std::string_view initial) { add_cookie_text(initial); }

// Splits at the first '=', so "a=b=c" stores "b=c" under a; a pair without '=' or with an empty
// name is ignored.
void CookieJar::put(std::string_view pair) {
  pair = trim(pair);
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0) return;
  const std::string name(trim(pair.substr(0, eq)));
  std::string value(trim(pair.substr(eq + 1)));
  // A cookie value never carries these; refusing them keeps the header well-formed.
  if (name.empty() || name.find_first_of(" ;,\r\n") != std::string::npos ||
      value.find_first_of(";\r\n") != std::string::npos) {
    return;
  }
  // A repeated name replaces the earlier value, so the latest answer wins.
  cookies_[name] = std::move(value);
}

// Without a ';' find gives npos and substr keeps the whole header.
void CookieJar::add_set_cookie(std::string_view header) { put(header.substr(0, header.find(';'))); }

void CookieJar::add_cookie_text(std::string_view text) {
  while (!text.empty()) {
    const auto semicolon = text.find(';');
    put(text.substr(0, semicolon));
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
}

std::string CookieJar::get(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string() : it->second;
}

std::string CookieJar::header(bool authenticated) const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!authenticated && is_session_cookie(name)) continue;
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

}  // namespace fragtide::webcast
