#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide::web {

struct Cookie {
  std::string name;
  std::string value;
  std::optional<std::int64_t> max_age;
  std::string path = "/";
  bool http_only = true;
  bool secure = false;
  std::string same_site = "Strict";  // "Strict", "Lax", "None" or empty for none
};

struct Response {
  int status = 200;
  HeaderList headers;  // Content-Type included; Content-Length is set by the server
  std::string body;

  static Response json(const Json& value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response bytes(std::string body, std::string_view content_type, int status = 200);
  // Reads the file now; throws std::runtime_error when it cannot be read (a generic 500).
  static Response file(const std::filesystem::path& path, std::string_view content_type);

  // Replaces any header of that name (case-insensitive).
  void set_header(std::string_view name, std::string_view value);
  // Adds a header even if one of that name exists (Set-Cookie).
  void add_header(std::string_view name, std::string_view value);
  std::optional<std::string> header(std::string_view name) const;
  void remove_header(std::string_view name);
  void set_cookie(const Cookie& cookie);
  // Expires the cookie (Max-Age=0, empty value) on the given path.
  void clear_cookie(std::string_view name, std::string_view path = "/");
};

// Standard reason phrase of a status ("Not Found"); "Unknown" for unlisted codes.
std::string reason_phrase(int status);
// Media type by file extension, for static files.
std::string content_type_for(const std::filesystem::path& path);

}  // namespace fragtide::web
