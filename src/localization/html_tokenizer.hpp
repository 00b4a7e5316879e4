#pragma once
// A small HTML tokenizer for the page translator. It reads one whole document and reports, in
// order: text runs (character references decoded; the content of script and style elements raw,
// a "/>" on their start tag notwithstanding), start tags with their raw source text, lower-case
// name and decoded attribute values, end tags by lower-case name, comments and markup
// declarations. Processing instructions and marked
// sections are recognised and skipped. Nothing is flushed at the end: a construct that the
// document leaves unfinished is not reported.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fragtide::localization {

struct HtmlAttribute {
  std::string name;                  // lower case
  std::optional<std::string> value;  // decoded; nullopt for an attribute written without "="
  // Where the value stands in the tag's raw text, quotes excluded (bytes from the "<").
  std::size_t value_begin = 0;
  std::size_t value_end = 0;
};

struct HtmlStartTag {
  std::string_view raw;  // the tag exactly as written, "<" to ">"
  std::string name;      // lower case
  std::vector<HtmlAttribute> attributes;  // in source order
  bool self_closing = false;              // written with "/>"
};

// Receives the tokens; the default for processing instructions and marked sections is to ignore
// them.
class HtmlTokenSink {
 public:
  virtual ~HtmlTokenSink() = default;
  virtual void on_text(std::string_view text) = 0;
  virtual void on_start_tag(const HtmlStartTag& tag) = 0;
  virtual void on_end_tag(const std::string& name) = 0;
  virtual void on_comment(std::string_view text) = 0;
  virtual void on_declaration(std::string_view text) = 0;
  virtual void on_processing_instruction(std::string_view /*text*/) {}
  virtual void on_marked_section(std::string_view /*text*/) {}
};

// Tokenizes the whole document into the sink.
void tokenize_html(std::string_view document, HtmlTokenSink& sink);

}  // namespace fragtide::localization
