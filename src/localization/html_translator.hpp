#pragma once
// TranslateHtml: the server-side page translator. One instance translates one document: text
// runs and the title/placeholder/aria-label/alt attributes go through the display translation,
// start tags keep their source form, end tags are normalised, comments and declarations survive,
// script and style content passes byte for byte. Not thread-safe; build one per page.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "localization/html_tokenizer.hpp"

namespace fragtide::localization {

// The display translation of one string (Localization::text).
using TextTranslation = std::function<std::string(std::string_view)>;

class TranslateHtml : public HtmlTokenSink {
 public:
  explicit TranslateHtml(TextTranslation text);

  // Feeds the whole document and returns the concatenated output pieces. Call once.
  std::string translate(std::string_view document);

  void on_text(std::string_view text) override;
  void on_start_tag(const HtmlStartTag& tag) override;
  void on_end_tag(const std::string& name) override;
  void on_comment(std::string_view text) override;
  void on_declaration(std::string_view text) override;

 private:
  TextTranslation text_;
  std::vector<std::string> pieces_;
  int skip_depth_ = 0;  // open script/style elements
};

// "&", "<", ">" escaped (text content).
std::string escape_text(std::string_view s);
// "&", "<", ">", '"' and "'" escaped (attribute values).
std::string escape_attribute(std::string_view s);
// Inserts the icon link and the dictionary script directly after the first exact "<head>".
std::string inject_head(std::string document, std::string_view version);

}  // namespace fragtide::localization
