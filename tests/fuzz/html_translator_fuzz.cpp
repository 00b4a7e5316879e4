// Fuzz target for the page translator: each input is an HTML document, translated once with the
// identity and once with a translation full of markup characters, then read back with the same
// tokenizer. Beyond "no crash": translation keeps the tag structure (start and end tags, their
// names and attribute names, comments and declarations) whatever the translation holds; the
// identity keeps the text; a translated attribute reads back as the translation and every other
// attribute as it was; and the escaping helpers decode back to their input.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "localization/html_entities.hpp"
#include "localization/html_tokenizer.hpp"
#include "localization/html_translator.hpp"

namespace {

using namespace fragtide::localization;
using fragtide::fuzz::require;

struct Token {
  enum Kind { text, start, end, comment, declaration } kind;
  std::string name;  // tag name; the decoded text for text
  struct Attribute {
    std::string name;
    std::optional<std::string> value;
    bool plain = false;  // written without references: the text as written is the value
    bool operator==(const Attribute&) const = default;
  };
  std::vector<Attribute> attributes;
  bool self_closing = false;
  bool script = false;  // text: the content of a script or style element
  bool operator==(const Token&) const = default;
};

// Records the token stream; adjacent text runs merge, as a reader of the page sees them.
class Recorder : public HtmlTokenSink {
 public:
  std::vector<Token> tokens;

  void on_text(std::string_view text) override {
    if (text.empty()) return;  // a run of references that decode to nothing
    if (!tokens.empty() && tokens.back().kind == Token::text) tokens.back().name += text;
    else tokens.push_back({Token::text, std::string(text), {}, false, !raw_element_.empty()});
  }
  void on_start_tag(const HtmlStartTag& tag) override {
    Token t{Token::start, tag.name, {}, tag.self_closing};
    for (const auto& a : tag.attributes) {
      const bool plain = a.value && tag.raw.substr(a.value_begin, a.value_end - a.value_begin) == *a.value;
      t.attributes.push_back({a.name, a.value, plain});
    }
    tokens.push_back(std::move(t));
    if (tag.name == "script" || tag.name == "style") raw_element_ = tag.name;
  }
  void on_end_tag(const std::string& name) override {
    tokens.push_back({Token::end, name, {}});
    if (name == raw_element_) raw_element_.clear();
  }
  void on_comment(std::string_view) override { tokens.push_back({Token::comment, "", {}}); }
  void on_declaration(std::string_view text) override {
    tokens.push_back({Token::declaration, std::string(text), {}});
  }

 private:
  std::string raw_element_;  // the script or style element whose content is being read
};

std::vector<Token> tokens_of(std::string_view document) {
  Recorder recorder;
  tokenize_html(document, recorder);
  return recorder.tokens;
}

std::vector<Token> without_text(std::vector<Token> tokens) {
  std::erase_if(tokens, [](const Token& t) { return t.kind == Token::text; });
  return tokens;
}

bool is_display_attribute(const std::string& name) {
  return name == "title" || name == "placeholder" || name == "aria-label" || name == "alt";
}

// Differs from its input for every input and holds every character that markup gives meaning to.
std::string hostile(std::string_view s) { return "<b a=\"'&amp;\"> " + std::string(s) + " </b>"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);

  require(decode_references(escape_attribute(document)) == document, "an escaped attribute decodes back");
  require(decode_references(escape_text(document)) == document, "escaped text decodes back");

  const std::vector<Token> source = tokens_of(document);

  TranslateHtml identity([](std::string_view s) { return std::string(s); });
  require(tokens_of(identity.translate(document)) == source,
          "translating with the identity keeps every token and the text");

  TranslateHtml translator(hostile);
  const std::vector<Token> translated_tokens = tokens_of(translator.translate(document));
  for (const Token& t : translated_tokens) {
    const bool words = std::any_of(t.name.begin(), t.name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
    if (t.kind == Token::text && !t.script && words) {
      require(t.name.find("<b a=") != std::string::npos, "text outside scripts and styles is translated");
    }
  }
  const std::vector<Token> translated = without_text(translated_tokens);
  const std::vector<Token> expected_structure = without_text(source);
  require(translated.size() == expected_structure.size(), "translation keeps the number of tags");
  for (std::size_t i = 0; i < translated.size(); ++i) {
    const Token& got = translated[i];
    const Token& want = expected_structure[i];
    require(got.kind == want.kind && got.name == want.name && got.self_closing == want.self_closing &&
                got.attributes.size() == want.attributes.size(),
            "translation keeps each tag, its name and its attributes");
    for (std::size_t k = 0; k < got.attributes.size(); ++k) {
      const auto& [name, value, plain] = want.attributes[k];
      require(got.attributes[k].name == name, "translation keeps the attribute names");
      // A value written with references stays as written.
      const bool swapped = is_display_attribute(name) && value && !value->empty() && plain;
      require(got.attributes[k].value == (swapped ? std::optional(hostile(*value)) : value),
              "a display attribute reads back as its translation, any other as it was");
    }
  }
  return 0;
}
