#pragma once
// Unicode text helpers over UTF-8 strings (ICU). Invalid UTF-8 is treated as U+FFFD.
#include <cstddef>
#include <string>
#include <string_view>

namespace fragtide::text {

bool is_valid_utf8(std::string_view s);
// Trims white space (is_space) from both ends.
std::string trim(std::string_view s);
// Number of code points.
std::size_t length(std::string_view s);
// First n code points.
std::string cut(std::string_view s, std::size_t n);
// Unicode full case folding ("Straße" -> "strasse").
std::string casefold(std::string_view s);
// Unicode full upper case ("straße" -> "STRASSE").
std::string upper(std::string_view s);
// Lower case of ASCII letters only (e-mail addresses, event kinds).
std::string ascii_lower(std::string_view s);
// Lower case by Unicode's full mappings, without regard to language ("ΣΑ" -> "σα").
std::string lower(std::string_view s);
// Unicode White_Space, plus the ASCII information separators U+001C..U+001F.
bool is_space(char32_t cp);
bool contains_space(std::string_view s);
bool all_ascii_digits(std::string_view s);

}  // namespace fragtide::text
