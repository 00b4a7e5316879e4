/*
 * Decodes HTML references in one left-to-right pass. decode_references copies plain text up to
 * each "&" and lets decode_one consume what follows, which appends its result and returns where to
 * go on. Numbers go through append_numeric, which replaces or drops code points that may not
 * appear, and names go through a table built on first use. Decoded output is not scanned again, so
 * "&amp;lt;" becomes "&lt;" and not "<".
 */
#include "localization/html_entities.hpp"

#include <cstdint>
#include <unordered_map>

namespace fragtide::localization {
namespace {

// Named references. `legacy` names are also recognised without the trailing semicolon, as
// browsers do for the old HTML 4 set.
struct NamedReference {
  // Without "&" and ";", and case-sensitive: "dagger" and "Dagger" are different characters.
  std::string_view name;
  char32_t code_point;
  bool legacy;
};

constexpr NamedReference kNamed[] = {
    {"amp", 0x26, true}, {"lt", 0x3C, true}, {"gt", 0x3E, true}, {"quot", 0x22, true},
    {"AMP", 0x26, true}, {"LT", 0x3C, true}, {"GT", 0x3E, true}, {"QUOT", 0x22, true},
    {"COPY", 0xA9, true}, {"REG", 0xAE, true}, {"apos", 0x27, false},
    {"Tab", 0x09, false}, {"NewLine", 0x0A, false},
    // Latin-1 block, all legacy names.
    {"nbsp", 0xA0, true}, {"iexcl", 0xA1, true}, {"cent", 0xA2, true}, {"pound", 0xA3, true},
    {"curren", 0xA4, true}, {"yen", 0xA5, true}, {"brvbar", 0xA6, true}, {"sect", 0xA7, true},
    {"uml", 0xA8, true}, {"copy", 0xA9, true}, {"ordf", 0xAA, true}, {"laquo", 0xAB, true},
    {"not", 0xAC, true}, {"shy", 0xAD, true}, {"reg", 0xAE, true}, {"macr", 0xAF, true},
    {"deg", 0xB0, true}, {"plusmn", 0xB1, true}, {"sup2", 0xB2, true}, {"sup3", 0xB3, true},
    {"acute", 0xB4, true}, {"micro", 0xB5, true}, {"para", 0xB6, true}, {"middot", 0xB7, true},
    {"cedil", 0xB8, true}, {"sup1", 0xB9, true}, {"ordm", 0xBA, true}, {"raquo", 0xBB, true},
    {"frac14", 0xBC, true}, {"frac12", 0xBD, true}, {"frac34", 0xBE, true},
    {"iquest", 0xBF, true}, {"Agrave", 0xC0, true}, {"Aacute", 0xC1, true},
    {"Acirc", 0xC2, true}, {"Atilde", 0xC3, true}, {"Auml", 0xC4, true}, {"Aring", 0xC5, true},
    {"AElig", 0xC6, true}, {"Ccedil", 0xC7, true}, {"Egrave", 0xC8, true},
    {"Eacute", 0xC9, true}, {"Ecirc", 0xCA, true}, {"Euml", 0xCB, true}, {"Igrave", 0xCC, true},
    {"Iacute", 0xCD, true}, {"Icirc", 0xCE, true}, {"Iuml", 0xCF, true}, {"ETH", 0xD0, true},
    {"Ntilde", 0xD1, true}, {"Ograve", 0xD2, true}, {"Oacute", 0xD3, true},
    {"Ocirc", 0xD4, true}, {"Otilde", 0xD5, true}, {"Ouml", 0xD6, true}, {"times", 0xD7, true},
    {"Oslash", 0xD8, true}, {"Ugrave", 0xD9, true}, {"Uacute", 0xDA, true},
    {"Ucirc", 0xDB, true}, {"Uuml", 0xDC, true}, {"Yacute", 0xDD, true}, {"THORN", 0xDE, true},
    {"szlig", 0xDF, true}, {"agrave", 0xE0, true}, {"aacute", 0xE1, true},
    {"acirc", 0xE2, true}, {"atilde", 0xE3, true}, {"auml", 0xE4, true}, {"aring", 0xE5, true},
    {"aelig", 0xE6, true}, {"ccedil", 0xE7, true}, {"egrave", 0xE8, true},
    {"eacute", 0xE9, true}, {"ecirc", 0xEA, true}, {"euml", 0xEB, true}, {"igrave", 0xEC, true},
    {"iacute", 0xED, true}, {"icirc", 0xEE, true}, {"iuml", 0xEF, true}, {"eth", 0xF0, true},
    {"ntilde", 0xF1, true}, {"ograve", 0xF2, true}, {"oacute", 0xF3, true},
    {"ocirc", 0xF4, true}, {"otilde", 0xF5, true}, {"ouml", 0xF6, true}, {"divide", 0xF7, true},
    {"oslash", 0xF8, true}, {"ugrave", 0xF9, true}, {"uacute", 0xFA, true},
    {"ucirc", 0xFB, true}, {"uuml", 0xFC, true}, {"yacute", 0xFD, true}, {"thorn", 0xFE, true},
    {"yuml", 0xFF, true},
    // Punctuation, symbols and arrows common in page text.
    {"OElig", 0x152, false}, {"oelig", 0x153, false}, {"Scaron", 0x160, false},
    {"scaron", 0x161, false}, {"Yuml", 0x178, false}, {"fnof", 0x192, false},
    {"circ", 0x2C6, false}, {"tilde", 0x2DC, false}, {"ensp", 0x2002, false},
    {"emsp", 0x2003, false}, {"thinsp", 0x2009, false}, {"zwnj", 0x200C, false},
    {"zwj", 0x200D, false}, {"lrm", 0x200E, false}, {"rlm", 0x200F, false},
    {"ndash", 0x2013, false}, {"mdash", 0x2014, false}, {"lsquo", 0x2018, false},
    {"rsquo", 0x2019, false}, {"sbquo", 0x201A, false}, {"ldquo", 0x201C, false},
    {"rdquo", 0x201D, false}, {"bdquo", 0x201E, false}, {"dagger", 0x2020, false},
    {"Dagger", 0x2021, false}, {"bull", 0x2022, false}, {"hellip", 0x2026, false},
    {"permil", 0x2030, false}, {"prime", 0x2032, false}, {"Prime", 0x2033, false},
    {"lsaquo", 0x2039, false}, {"rsaquo", 0x203A, false}, {"oline", 0x203E, false},
    {"frasl", 0x2044, false}, {"euro", 0x20AC, false}, {"trade", 0x2122, false},
    {"larr", 0x2190, false}, {"uarr", 0x2191, false}, {"rarr", 0x2192, false},
    {"darr", 0x2193, false}, {"harr", 0x2194, false}, {"lArr", 0x21D0, false},
    {"uArr", 0x21D1, false}, {"rArr", 0x21D2, false}, {"dArr", 0x21D3, false},
    {"hArr", 0x21D4, false}, {"minus", 0x2212, false}, {"notin", 0x2209, false},
    {"infin", 0x221E, false}, {"asymp", 0x2248, false}, {"ne", 0x2260, false},
    {"le", 0x2264, false}, {"ge", 0x2265, false}, {"sdot", 0x22C5, false},
    {"loz", 0x25CA, false}, {"starf", 0x2605, false}, {"star", 0x2606, false},
    {"spades", 0x2660, false}, {"clubs", 0x2663, false}, {"hearts", 0x2665, false},
    {"diams", 0x2666, false}, {"check", 0x2713, false}, {"cross", 0x2717, false},
};

// Key: the name with its ";" when the form needs one, without it for the legacy short form.
const std::unordered_map<std::string, char32_t>& named_table() {
  // A function-local static is initialised once, even when several threads make the first call,
  // and is only read afterwards.
  static const auto table = [] {
    std::unordered_map<std::string, char32_t> t;
    for (const auto& ref : kNamed) {
      t.emplace(std::string(ref.name) + ";", ref.code_point);
      // "copy" is stored as both "copy;" and "copy", but "hellip" only as "hellip;", so "&hellip"
      // without its semicolon stays as written.
      if (ref.legacy) t.emplace(std::string(ref.name), ref.code_point);
    }
    return t;
  }();
  return table;
}

// Numeric references to C1 controls mean the Windows-1252 character of that byte.
char32_t windows_1252(std::uint32_t n) {
  // Indexed by n - 0x80, so n must lie in 0x80 to 0x9F, which append_numeric checks before
  // calling. For example, 0x80 gives U+20AC, the euro sign. Bytes without a Windows-1252
  // character, such as 0x81, map to themselves.
  static constexpr char32_t kC1[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return kC1[n - 0x80];
}

// Code points that a numeric reference may not produce; such a reference decodes to nothing.
bool is_forbidden_code_point(std::uint32_t n) {
  if ((n >= 0x01 && n <= 0x08) || n == 0x0B || (n >= 0x0E && n <= 0x1F)) return true;
  if (n >= 0x7F && n <= 0x9F) return true;
  if (n >= 0xFDD0 && n <= 0xFDEF) return true;
  // True for the last two code points of every plane, such as U+FFFE and U+1FFFF, because the mask
  // ignores the bits above the low sixteen.
  return (n & 0xFFFE) == 0xFFFE;
}

// The order of the checks matters. The C1 range has to be mapped before is_forbidden_code_point,
// which would otherwise drop it: "&#150;" is 0x96 and must become an en dash. Surrogates and
// numbers above 0x10FFFF become U+FFFD here, so they do not reach append_utf8 as code points.
void append_numeric(std::string& out, std::uint64_t n) {
  if (n == 0) return append_utf8(out, 0xFFFD);
  if (n == 0x0D) return out.push_back('\r');
  if (n >= 0x80 && n <= 0x9F) return append_utf8(out, windows_1252(static_cast<std::uint32_t>(n)));
  if ((n >= 0xD800 && n <= 0xDFFF) || n > 0x10FFFF) return append_utf8(out, 0xFFFD);
  if (is_forbidden_code_point(static_cast<std::uint32_t>(n))) return;
  append_utf8(out, static_cast<char32_t>(n));
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts characters.
bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters that end a reference name.
bool ends_name(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '<' || c == '&' || c == '#' ||
         c == ';';
}

// Decodes the reference starting at text[i] == '&'. Appends the result to out and returns the
// position after what was consumed; an '&' that starts no reference is copied as it is.
std::size_t decode_one(std::string_view text, std::size_t i, std::string& out) {
  // Every path returns a position beyond i, which is what makes the loop in decode_references end.
  const std::size_t n = text.size();
  std::size_t p = i + 1;
  if (p < n && text[p] == '#') {
    const bool hex = p + 1 < n && (text[p + 1] == 'x' || text[p + 1] == 'X');
    std::size_t q = hex ? p + 2 : p + 1;
    const std::size_t digits_start = q;
    std::uint64_t value = 0;
    while (q < n && (hex ? is_hex(text[q]) : is_digit(text[q]))) {
      const char c = text[q];
      // Setting bit 0x20 turns an upper-case letter into lower case, so "F" and "f" both give 15.
      const unsigned d = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
      value = value * (hex ? 16 : 10) + d;
      // Without this cap a long run of digits could wrap around to a valid code point. The capped
      // value stays above 0x10FFFF whatever digits follow, and append_numeric turns it into
      // U+FFFD.
      if (value > 0x10FFFF) value = 0x110000;  // saturate: out of range either way
      ++q;
    }
    // Only the "&" is copied; the "#" and what follows are read again as ordinary text.
    if (q == digits_start) {  // "&#" or "&#x" without digits
      out.push_back('&');
      return i + 1;
    }
    // The semicolon is optional for numbers: "&#65 " and "&#65; " both give "A" and a space.
    if (q < n && text[q] == ';') ++q;
    append_numeric(out, value);
    return q;
  }
  // Named: up to 32 characters (code points) that cannot end a name, then an optional ';'.
  std::size_t q = p;
  int chars = 0;
  while (q < n && !ends_name(text[q])) {
    // Stops on the first byte of the 33rd character, so a multi-byte character is not split.
    if (!is_utf8_continuation(text[q]) && ++chars > 32) break;
    ++q;
  }
  // Covers a lone "&" at the end of the text or before a space, "&" or ";".
  if (q == p) {
    out.push_back('&');
    return i + 1;
  }
  // The semicolon becomes part of the candidate because the table's keys include it. The whole
  // name is tried first, so "&notin;" gives U+2209 rather than the shorter "not" followed by
  // "in;".
  std::size_t end = q;
  if (end < n && text[end] == ';') ++end;
  const auto& table = named_table();
  const std::string candidate(text.substr(p, end - p));
  if (auto it = table.find(candidate); it != table.end()) {
    append_utf8(out, it->second);
    return end;
  }
  // The longest prefix that is a known name (of at least two characters), as browsers read
  // "&copy2024" as "©2024".
  for (std::size_t len = candidate.size() - 1; len >= 2; --len) {
    // A prefix never includes the semicolon, so only legacy names can match here. In "&notit;" the
    // lengths 5 and 4 fail and 3 finds "not"; the result is U+00AC, and "it;" is left for the
    // caller to copy as text.
    if (auto it = table.find(candidate.substr(0, len)); it != table.end()) {
      append_utf8(out, it->second);
      return p + len;
    }
  }
  // An unknown name is copied whole, with its "&" and any semicolon.
  out.append(text.substr(i, end - i));
  return end;
}

}  // namespace

// The size of the code point picks one to four bytes: a lead byte holding the top bits, then six
// bits per continuation byte. U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC and U+1F600 becomes F0
// 9F 98 80. The value is not checked here, so callers must pass a valid code point.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string decode_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // Continues after the consumed reference, so the "2024" of "&copy2024" is copied on the next
    // round.
    i = decode_one(text, amp, out);
  }
  return out;
}

}  // namespace fragtide::localization
