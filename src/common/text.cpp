/*
 * Works on UTF-8 text by code point. Trimming, counting and cutting walk the bytes with `next` and
 * copy slices of the input, so invalid bytes inside a slice survive unchanged. The Unicode case
 * functions convert to ICU's UTF-16 string and back, which turns invalid bytes into U+FFFD.
 */
#include "common/text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace fragtide::text {
namespace {

// Decodes one code point at i (advancing i); invalid sequences give U+FFFD.
char32_t next(std::string_view s, std::size_t& i) {
  // Needs i < s.size(). Each call moves i forward by at least one byte, even on invalid input,
  // which is what ends the loops built on it.
  UChar32 c = 0;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

icu::UnicodeString to_icu(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

// Does not use `next`, which gives U+FFFD both for an invalid sequence and for a correctly encoded
// U+FFFD.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    UChar32 c = 0;
    int32_t pos = static_cast<int32_t>(i);
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
    if (c < 0) return false;
    i = static_cast<std::size_t>(pos);
  }
  return true;
}

// White space: the code points of Unicode's White_Space property, plus the four ASCII information
// separators U+001C..U+001F, which stored names were trimmed of too.
bool is_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, the zero-width space, which is therefore not trimmed.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t start = 0;
  std::size_t i = 0;
  // Find the first non-space code point.
  while (i < s.size()) {
    std::size_t at = i;
    if (!is_space(next(s, i))) {
      start = at;
      break;
    }
    start = i;
  }
  if (start >= s.size()) return {};
  // Find the end of the last non-space code point.
  std::size_t end = start;
  i = start;
  while (i < s.size()) {
    char32_t c = next(s, i);
    // i is already past the code point here, so `end` is exclusive. For " a b " start is 1 and end
    // goes to 2, then 4, giving "a b" with its inner space.
    if (!is_space(c)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
  return n;
}

// Never splits a code point: cutting "añb" to 2 keeps 3 bytes. An n beyond the length returns the
// whole text.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
  return std::string(s.substr(0, i));
}

std::string casefold(std::string_view s) {
  auto u = to_icu(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return from_icu(u);
}

std::string upper(std::string_view s) {
  auto u = to_icu(s);
  // The root locale keeps the result independent of the machine's settings; under a Turkish one
  // "i" would become a dotted capital.
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

// A capital sigma that ends a word becomes "ς" here but "σ" in casefold, so use casefold to
// compare texts.
std::string lower(std::string_view s) {
  auto u = to_icu(s);
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool contains_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (is_space(next(s, i))) return true;
  return false;
}

bool all_ascii_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace fragtide::text
