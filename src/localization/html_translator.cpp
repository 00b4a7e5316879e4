#include "localization/html_translator.hpp"

#include <array>
#include <utility>

#include "common/text.hpp"

namespace fragtide::localization {
namespace {

// The only attributes whose values are display text.
bool is_translated_attribute(std::string_view lower_name) {
  static constexpr std::array<std::string_view, 4> kNames = {"title", "placeholder",
                                                             "aria-label", "alt"};
  for (auto name : kNames) {
    if (name == lower_name) return true;
  }
  return false;
}

// Decodes the UTF-8 sequence at s[i]; sets len to its byte count. An invalid sequence reads as
// one byte that is no character (and so no white space).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp;
}

// [begin, end) of s without leading and trailing Unicode white space, in bytes.
std::pair<std::size_t, std::size_t> trimmed_span(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!text::is_space(decode_at(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t len = 0;
    const char32_t cp = decode_at(s, start, len);
    if (start + len != end || !text::is_space(cp)) break;
    end = start;
  }
  return {begin, end};
}

std::string escape(std::string_view s, bool quotes) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += quotes ? "&quot;" : "\""; break;
      case '\'': out += quotes ? "&#x27;" : "'"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string escape_text(std::string_view s) { return escape(s, false); }
std::string escape_attribute(std::string_view s) { return escape(s, true); }

TranslateHtml::TranslateHtml(TextTranslation text) : text_(std::move(text)) {}

std::string TranslateHtml::translate(std::string_view document) {
  tokenize_html(document, *this);
  std::size_t size = 0;
  for (const auto& piece : pieces_) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const auto& piece : pieces_) out += piece;
  return out;
}

void TranslateHtml::on_text(std::string_view run) {
  if (skip_depth_ > 0) {
    pieces_.emplace_back(run);
    return;
  }
  const auto [begin, end] = trimmed_span(run);
  if (begin == end) {
    pieces_.emplace_back(run);
    return;
  }
  // Translate the trimmed text in place so the surrounding white space stays as written.
  std::string translated(run.substr(0, begin));
  translated += text_(run.substr(begin, end - begin));
  translated += run.substr(end);
  pieces_.push_back(escape_text(translated));
}

void TranslateHtml::on_start_tag(const HtmlStartTag& tag) {
  // The tag keeps its source form; only the values of the display attributes are swapped, each
  // inside its own value so that a src or class holding the same text stays intact.
  std::string out;
  std::size_t copied = 0;
  for (const auto& attribute : tag.attributes) {
    if (!is_translated_attribute(attribute.name) || !attribute.value || attribute.value->empty()) {
      continue;
    }
    const std::string_view written =
        tag.raw.substr(attribute.value_begin, attribute.value_end - attribute.value_begin);
    // A value written with references is not the text the dictionary knows: it stays as written.
    if (written != *attribute.value) continue;
    const std::string translated = text_(*attribute.value);
    if (translated == *attribute.value) continue;
    std::string value = escape_attribute(translated);
    // An unquoted value ends at white space; a translation that holds some (or none at all) is
    // quoted, so that it stays one value.
    const char before = tag.raw[attribute.value_begin - 1];
    if (before != '"' && before != '\'' &&
        (value.empty() || value.find_first_of(" \t\n\r\f\v") != std::string::npos)) {
      value = '"' + value + '"';
    }
    out += tag.raw.substr(copied, attribute.value_begin - copied);
    out += value;
    copied = attribute.value_end;
  }
  out += tag.raw.substr(copied);
  pieces_.push_back(std::move(out));
  if (tag.name == "script" || tag.name == "style") ++skip_depth_;
}

void TranslateHtml::on_end_tag(const std::string& name) {
  pieces_.push_back("</" + name + ">");
  if ((name == "script" || name == "style") && skip_depth_ > 0) --skip_depth_;
}

void TranslateHtml::on_comment(std::string_view text) {
  pieces_.push_back("<!--" + std::string(text) + "-->");
}

void TranslateHtml::on_declaration(std::string_view text) {
  pieces_.push_back("<!" + std::string(text) + ">");
}

std::string inject_head(std::string document, std::string_view version) {
  constexpr std::string_view kHead = "<head>";
  const std::size_t pos = document.find(kHead);
  if (pos == std::string::npos) return document;
  std::string injection = "<link rel=\"icon\" href=\"/favicon.ico?v=";
  injection += version;
  injection += "\" type=\"image/x-icon\"><script defer src=\"/ui/i18n.js\"></script>";
  document.insert(pos + kHead.size(), injection);
  return document;
}

}  // namespace fragtide::localization
