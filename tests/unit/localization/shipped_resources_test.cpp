// The resource folder as shipped: dictionaries that load, Japanese reason phrases for the
// statuses the services answer, pages the head injection can reach, and an English entry for
// every Japanese text that the pages and their scripts put on screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "common/json.hpp"
#include "common/resources.hpp"
#include "localization/html_tokenizer.hpp"
#include "localization/localization.hpp"
#include "web/response.hpp"

namespace fragtide::localization {
namespace {

// Binary mode keeps the bytes as stored, with no newline translation on any platform. A file that
// cannot be opened yields an empty string here, so the failure shows up later, in the parser or in
// the checks.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_non_ascii(std::string_view s) {
  for (char c : s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xE3 would be negative there and
    // would not compare as 0x80 or more.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Strips ASCII whitespace only, so a full-width space stays part of the text. For " a b " the
// first kept index is 1 and the last is 3, giving three characters; a string of blanks alone gives
// "".
std::string trim_ascii(std::string_view s) {
  const auto begin = s.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  return std::string(s.substr(begin, s.find_last_not_of(" \t\r\n") - begin + 1));
}

// Display texts of a page: text runs outside script/style and the four display attributes.
class DisplayTexts : public HtmlTokenSink {
 public:
  std::set<std::string> texts;
  void on_text(std::string_view text) override {
    // Trimming removes the indentation and line breaks around a run, so the text can match a
    // dictionary key. Runs inside script or style are left out here; script literals are gathered
    // by script_texts instead.
    if (skip_ == 0 && has_non_ascii(text)) texts.insert(trim_ascii(text));
  }
  void on_start_tag(const HtmlStartTag& tag) override {
    if (tag.name == "script" || tag.name == "style") ++skip_;
    for (const auto& a : tag.attributes) {
      if ((a.name == "title" || a.name == "placeholder" || a.name == "aria-label" ||
           a.name == "alt") && a.value && has_non_ascii(*a.value)) {
        // Attribute values go in untrimmed, so their dictionary keys must match them character for
        // character.
        texts.insert(*a.value);
      }
    }
  }
  void on_end_tag(const std::string& name) override {
    // A stray closing tag must not push the count below zero: on_text compares it with exactly 0
    // and would then drop the rest of the page.
    if ((name == "script" || name == "style") && skip_ > 0) --skip_;
  }
  void on_comment(std::string_view) override {}
  void on_declaration(std::string_view) override {}

 private:
  int skip_ = 0;
};

// Double-quoted string literals holding non-ASCII text in a script (the pages' scripts write
// every display text that way).
std::set<std::string> script_texts(const std::string& source) {
  std::set<std::string> out;
  // Quotes are paired strictly in order, and the search resumes after each closing one. In f("あ",
  // "b") the first pair yields あ, and the second yields b, which is dropped as plain ASCII.
  for (std::size_t i = source.find('"'); i != std::string::npos;) {
    const std::size_t end = source.find('"', i + 1);
    if (end == std::string::npos) break;
    const std::string literal = source.substr(i + 1, end - i - 1);
    if (has_non_ascii(literal) && literal.find('\n') == std::string::npos) out.insert(literal);
    i = source.find('"', end + 1);
  }
  return out;
}

class ShippedResources : public ::testing::Test {
 protected:
  // Must stay declared before loc_, which is built from it: members are initialised in declaration
  // order.
  std::filesystem::path root_ = resource_root();
  Localization loc_{root_};
};

TEST_F(ShippedResources, ReasonPhrasesReadInJapanese) {
  for (int status : {400, 401, 403, 404, 405, 409, 413, 422, 429, 431, 500, 503}) {
    const std::string phrase = web::reason_phrase(status);
    const std::string shown = loc_.text(phrase);
    EXPECT_NE(shown, phrase) << status;
    EXPECT_TRUE(has_non_ascii(shown)) << status;
  }
  // Other names for statuses 413 and 422 need entries of their own, whichever wording
  // reason_phrase picks.
  for (const char* modern : {"Content Too Large", "Payload Too Large", "Unprocessable Content"}) {
    EXPECT_NE(loc_.text(modern), modern);
  }
  EXPECT_TRUE(loc_.native().is_object());
}

TEST_F(ShippedResources, EveryPageTakesTheHeadInjection) {
  for (const char* page : {"index.html", "login.html", "dashboard.html", "overlay.html"}) {
    const auto path = root_ / "static" / page;
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << page;
    // The link has to follow a literal <head> directly, so a page whose head tag carries
    // attributes fails this check.
    const std::string body = loc_.page(path).body;
    EXPECT_NE(body.find("<head><link rel=\"icon\" href=\"/favicon.ico?v=0.1.0\""),
              std::string::npos)
        << page;
  }
  for (const char* asset : {"MIRVO_STREAM_App_Icon.ico", "MIRVO_STREAM_App_Icon.png",
                            "MIRVO_STREAM_mascot.png"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "assets" / asset)) << asset;
  }
}

TEST_F(ShippedResources, EveryJapaneseDisplayTextHasAnEnglishEntry) {
  const Json en = Json::parse(read(root_ / "ui_locales" / "en.json"));
  const Json& exact = en.at("exact");
  for (auto it = exact.begin(); it != exact.end(); ++it) {
    ASSERT_TRUE(it.value().is_string()) << it.key();
  }
  std::set<std::string> texts;
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "static")) {
    if (entry.path().extension() != ".html") continue;
    DisplayTexts collector;
    // The collector is new for each page, so an unclosed script element in one page cannot silence
    // the next.
    tokenize_html(read(entry.path()), collector);
    texts.insert(collector.texts.begin(), collector.texts.end());
  }
  for (const auto& entry : std::filesystem::directory_iterator(root_ / "static" / "js")) {
    auto found = script_texts(read(entry.path()));
    texts.insert(found.begin(), found.end());
  }
  // Guards the loop below, which would pass without checking anything if the tokenizer or the
  // quote scan found no texts.
  ASSERT_GT(texts.size(), 20u);
  for (const auto& text : texts) {
    EXPECT_TRUE(exact.contains(text)) << "no English entry for: " << text;
  }
  // Every Japanese reason phrase reads in English too.
  const Json ja = Json::parse(read(root_ / "ui_locales" / "ja.json"));
  // The Japanese values of ja.json are looked up as keys of en.json. A phrase translated into
  // Japanese but missing there would have no way back to English.
  for (auto it = ja.at("exact").begin(); it != ja.at("exact").end(); ++it) {
    EXPECT_TRUE(exact.contains(it.value().get<std::string>())) << it.key();
  }
}

}  // namespace
}  // namespace fragtide::localization
