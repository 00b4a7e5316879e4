/*
 * Builds responses in memory and edits their header list, which keeps insertion order and may hold
 * one name several times. The factories each set a Content-Type, with html and file going through
 * bytes. Cookies become Set-Cookie lines appended through add_header, so several can stand side by
 * side. Two lookup tables supply reason phrases and media types.
 */
#include "web/response.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "web/ascii.hpp"

namespace fragtide::web {

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  // Non-ASCII characters are written as they are; broken UTF-8 is replaced, never thrown at the edge.
  r.body = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Response Response::html(std::string body, int status) {
  return bytes(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::bytes(std::string body, std::string_view content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::string(content_type));
  return r;
}

Response Response::file(const std::filesystem::path& path, std::string_view content_type) {
  // Opening at the end lets tellg report the size, and binary mode keeps the bytes unconverted.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot open file");
  // One read of the whole file at its current size: pictures and pages are served per request.
  const std::streamoff size = in.tellg();
  // tellg returns -1 on failure, which would turn into a huge size once cast to size_t.
  if (size < 0) throw std::runtime_error("cannot read file");
  std::string data(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // read fails when fewer than size bytes arrive, so a file that shrank since it was measured
  // throws instead of being sent padded with zero bytes.
  if (!in.read(data.data(), size)) throw std::runtime_error("cannot read file");
  return bytes(std::move(data), content_type);
}

void Response::set_header(std::string_view name, std::string_view value) {
  // Removing first drops every header of that name, so one remains afterwards, placed at the end
  // of the list.
  remove_header(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::add_header(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Removes all occurrences; a name that is not there changes nothing.
void Response::remove_header(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
}

void Response::set_cookie(const Cookie& cookie) {
  // Attribute order and spelling as browsers commonly receive them:
  // name=value; HttpOnly; Max-Age=N; Path=/; SameSite=strict; Secure
  std::string line = cookie.name + "=" + cookie.value;
  if (cookie.http_only) line += "; HttpOnly";
  // This tests whether a value is present, not whether it is nonzero: a max_age of 0 is still
  // written, and an unset one leaves a cookie that lasts for the browser session.
  if (cookie.max_age) line += "; Max-Age=" + std::to_string(*cookie.max_age);
  if (!cookie.path.empty()) line += "; Path=" + cookie.path;
  if (!cookie.same_site.empty()) {
    std::string same_site = cookie.same_site;
    std::transform(same_site.begin(), same_site.end(), same_site.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    line += "; SameSite=" + same_site;
  }
  if (cookie.secure) line += "; Secure";
  // set_header would drop the cookies already set on this response.
  add_header("Set-Cookie", line);
}

// Browsers match a cookie by name, domain and path, so path must equal the one it was set with, or
// the old cookie stays. The value is a pair of quotes, which Request::cookie would read back as
// empty.
void Response::clear_cookie(std::string_view name, std::string_view path) {
  std::string line(name);
  line += "=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=";
  line += path;
  add_header("Set-Cookie", line);
}

std::string reason_phrase(int status) {
  // The table is built on the first call, which C++ guards against concurrent callers, and is only
  // read afterwards.
  static const std::unordered_map<int, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"},
      {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Request Entity Too Large"}, {414, "Request-URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {507, "Insufficient Storage"},
  };
  const auto it = phrases.find(status);
  return it == phrases.end() ? "Unknown" : it->second;
}

std::string content_type_for(const std::filesystem::path& path) {
  static const std::unordered_map<std::string, const char*> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "application/javascript"}, {".mjs", "application/javascript"},
      {".css", "text/css; charset=utf-8"}, {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
      {".gif", "image/gif"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".avif", "image/avif"}, {".woff2", "font/woff2"}, {".woff", "font/woff"},
  };
  // extension() keeps the dot and takes only the last suffix: "a.min.JS" gives ".JS", lowered to
  // ".js" for the lookup. A file named just ".html" has no extension and falls to the default.
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto it = types.find(ext);
  // An unlisted or missing extension is served as plain binary data.
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace fragtide::web
