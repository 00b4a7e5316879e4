#pragma once
// Character and entity references of HTML text: "&amp;", "&#233;", "&#x1F600;" and the named
// references pages actually use, decoded the way browsers decode text content (legacy names such
// as "&copy" are accepted without the semicolon, numeric references to C1 controls map through
// Windows-1252, out-of-range numbers become U+FFFD).
#include <string>
#include <string_view>

namespace fragtide::localization {

// Replaces every character and entity reference in `text` by the character it stands for.
// Unknown names are left exactly as written.
std::string decode_references(std::string_view text);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

}  // namespace fragtide::localization
