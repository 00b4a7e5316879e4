// Whole-page translation: the tokenizer's reading of the document and the translator's reaction
// to each token, seen through Localization::html with the fixture dictionaries.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"

namespace fragtide::localization {
namespace {

using testing::ResourceFolder;

// The v=9.8.7 part comes from the fixture's version.json. Pages are compared byte for byte, so
// attribute order and quoting matter here.
const std::string kInjection =
    "<link rel=\"icon\" href=\"/favicon.ico?v=9.8.7\" type=\"image/x-icon\">"
    "<script defer src=\"/ui/i18n.js\"></script>";

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// Member order matters: the folder must be filled before loc_ loads its dictionaries, and it is
// removed only after loc_ is gone.
class HtmlTranslation : public ::testing::Test {
 protected:
  ResourceFolder folder_;
  Localization loc_{folder_.root()};
};

TEST_F(HtmlTranslation, TranslatesTextRunsAndLeavesRawTextAlone) {
  // A run is looked up as a whole after trimming. In "Start<3 Start" the bare < splits the text:
  // "Start" is translated, < is escaped, and "3 Start" has no exact entry, so it stays. The
  // "secret" entry is a marker: its translation must appear for the text after the style element
  // but not inside it. Input that ends in the middle of a construct loses that tail, so "Start
  // &amp" without a semicolon drops the word before the reference as well.
  const Case cases[] = {
      {"white space around a translated run is kept", "<p>  Start  </p>", "<p>  開始  </p>"},
      {"unicode white space is trimmed too", "<p>\u3000Start\n</p>", "<p>\u3000開始\n</p>"},
      {"segments apply without an exact entry", "<p>MIRVO STREAM</p>", "<p>ミルボ配信</p>"},
      {"white-space-only run unchanged", "<p> \n\t </p>", "<p> \n\t </p>"},
      {"script and style byte for byte, text after them translated again",
       "<script>if (a<b && x == 'Start') {}</script> Start <style>p{content:\"secret\"}</style>secret",
       "<script>if (a<b && x == 'Start') {}</script> 開始 <style>p{content:\"secret\"}</style>"
       "SHOULD NOT APPEAR"},
      {"script content equal to an exact key stays", "<script>Start</script>",
       "<script>Start</script>"},
      {"self-closing script opens a skipped element", "<script src=x.js />Start</script>Start",
       "<script src=x.js />Start</script>開始"},
      {"end tag with odd spacing ends raw text", "<SCRIPT>Start</ script >Start",
       "<SCRIPT>Start</script>開始"},
      {"alt translated with quotes escaped, same text elsewhere untouched",
       "<img alt=\"Photo\" data-name=\"Photo\" src=\"Photo.png\">",
       "<img alt=\"写真 &quot;A&quot; &amp; &lt;B&gt;\" data-name=\"Photo\" src=\"Photo.png\">"},
      {"unquoted value whose translation holds white space is quoted",
       "<img alt=Photo title=Tip>",
       "<img alt=\"写真 &quot;A&quot; &amp; &lt;B&gt;\" title=ヒント>"},
      {"value that only decodes to a known text stays as written", "<img alt=\"Photo&#1;\">",
       "<img alt=\"Photo&#1;\">"},
      {"self-closing script content stays raw", "<script src=x.js />&lt;b&gt;</script>",
       "<script src=x.js />&lt;b&gt;</script>"},
      {"end tag name ends at any tag white space", "<p>x</p\v/>", "<p>x</p>"},
      {"capitalised attribute names matched and kept, quoting kept",
       "<input PLACEHOLDER='Tip' Title=Tip aria-label=\"Start\">",
       "<input PLACEHOLDER='ヒント' Title=ヒント aria-label=\"開始\">"},
      {"other attributes never translated", "<span class=\"Start\" data-tip=\"Tip\" value=Tip>",
       "<span class=\"Start\" data-tip=\"Tip\" value=Tip>"},
      {"empty or valueless attributes untouched", "<img alt=\"\" title>", "<img alt=\"\" title>"},
      {"attribute with a reference is not found in the raw text",
       "<img alt=\"&#80;hoto\">", "<img alt=\"&#80;hoto\">"},
      {"references decoded, only & < > escaped again",
       "<p>a &lt; b&nbsp;&quot;c&quot; &amp; &copy2024 &#x41;&#66;&#128; &unknown;</p>",
       "<p>a &lt; b\u00a0\"c\" &amp; ©2024 AB€ &amp;unknown;</p>"},
      {"translation holding < is escaped", "<p>lt</p>", "<p>&lt;</p>"},
      {"a bare < is a run of its own", "<p>Start<3 Start</p>", "<p>開始&lt;3 Start</p>"},
      {"text split by an inline element is looked up in pieces",
       "<p>Sta<b>rt</b> Start</p>", "<p>Sta<b>rt</b> 開始</p>"},
      {"end tags normalised", "<DIV>Start</DIV ><p></ P></p class=\"x\">",
       "<DIV>開始</div><p></p></p>"},
      {"comments and doctype kept", "<!DOCTYPE html>\n<!-- Start -->",
       "<!DOCTYPE html>\n<!-- Start -->"},
      {"processing instructions and marked sections dropped",
       "<?xml version=\"1.0\"?><![CDATA[Start]]><p>x</p>", "<p>x</p>"},
      {"unfinished tag at the end dropped", "<p>Start</p><div class=\"a", "<p>開始</p>"},
      {"unfinished comment at the end dropped", "<p>x</p><!-- never closed", "<p>x</p>"},
      {"unfinished script content dropped", "<script>var s = 'Start';", "<script>"},
      {"lone < at the end dropped", "<p>x</p><", "<p>x</p>"},
      {"reference cut off at the end dropped", "<p>x</p>Start &amp", "<p>x</p>"},
      {"trailing text kept", "<p>x</p>\nStart\n", "<p>x</p>\n開始\n"},
  };
  // One Localization handles the whole table, so a document that ends inside a tag, comment or
  // script must leave no state behind for the next one. The case name identifies a failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(loc_.html(c.input), c.expected) << c.name;
  }
}

TEST_F(HtmlTranslation, InjectsIconAndScriptAfterFirstExactHead) {
  // The insertion goes directly after the opening tag, before the title, whose text is still
  // translated. The second <head> gets nothing, so a page loads the script once.
  EXPECT_EQ(loc_.html("<html><head><title>Start</title></head><head></html>"),
            "<html><head>" + kInjection + "<title>開始</title></head><head></html>");
  // The match is on the literal tag <head>: an attribute or capital letters prevent the insertion,
  // and a page without a head is not given one. Looking for the script path is enough, since icon
  // and script are inserted as one string.
  const char* untouched[] = {"<html><head lang=\"ja\"></head></html>", "<HTML><HEAD></HEAD>",
                             "<html><body>x</body></html>"};
  for (const char* doc : untouched) {
    EXPECT_EQ(loc_.html(doc).find("/ui/i18n.js"), std::string::npos) << doc;
  }
}

}  // namespace
}  // namespace fragtide::localization
