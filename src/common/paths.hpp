#pragma once
// Paths and text: every path the system keeps or shows is UTF-8 text, whatever the system's own
// form (UTF-16 on Windows, bytes on Linux). A path made from text, or shown as text, goes through
// these two, never through path(std::string) or path.string(), which on Windows read and write
// the legacy code page and lose every character outside it (a Japanese user name, say).
#include <filesystem>
#include <string>
#include <string_view>

namespace fragtide {

std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace fragtide
