/*
 * Checks how loosely typed JSON values become numbers, truth values and texts, how documents are
 * written and parsed, and how Unicode text is trimmed, folded and measured. The conversions do not
 * throw on odd input but fall back to a plain value. Parsing comes in two forms with the same
 * limits: parse_json returns an empty optional on failure, parse_json_or_throw names the kind of
 * failure by its exception.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace fragtide {
namespace {

// Conversion comes first and the range second, so what cannot be read counts as 0 and is then
// clamped: "abc" in 4..9 gives 4. Numbers are cut toward zero (-2.7 gives -2), but a text must be
// a whole integer, so "2.5" gives 0 and not 2. Values too large for 64 bits end at the upper bound
// instead of wrapping round.
TEST(Number, ConvertsThenClamps) {
  struct Case {
    Json value;
    std::int64_t lo, hi, expected;
  };
  const Case cases[] = {
      {"12", 0, 999999, 12},        {"2.5", 0, 999999, 0},      {2.7, 0, 999999, 2},
      {-2.7, -10, 10, -2},          {-5, 1, 1000, 1},           {nullptr, 3, 10, 3},
      {true, 0, 999999, 1},         {false, 5, 10, 5},          {1e12, 0, 999999, 999999},
      {"  +42 ", 0, 100, 42},       {" -7", -10, 10, -7},       {"abc", 4, 9, 4},
      {"", 4, 9, 4},                {"+", 4, 9, 4},             {"１２", 0, 99, 0},
      {Json::array({1}), 2, 9, 2},  {Json::object(), 2, 9, 2},  {"99999999999999999999", 0, 50, 50},
      {std::uint64_t(18446744073709551615ULL), 0, 7, 7},
  };
  for (const auto& c : cases)
    EXPECT_EQ(number(c.value, c.lo, c.hi), c.expected) << c.value.dump();
}

TEST(TruthAndText, FollowStoredDocumentRules) {
  for (const Json& falsy : {Json(nullptr), Json(false), Json(0), Json(0.0), Json(""),
                            Json::array(), Json::object()})
    EXPECT_FALSE(truthy(falsy)) << falsy.dump();
  // A text is true when it is not empty, even "0" or a blank, and an array when it has an element,
  // even a zero.
  for (const Json& t : {Json(true), Json(-1), Json("0"), Json(" "), Json::array({0})})
    EXPECT_TRUE(truthy(t)) << t.dump();
  EXPECT_EQ(text_value(Json(5655)), "5655");
  EXPECT_EQ(text_value(Json("ローズ")), "ローズ");
  EXPECT_EQ(text_value(Json(nullptr)), "");
}

TEST(CanonicalDump, SortsKeysAtEveryLevelAndKeepsNonAscii) {
  Json doc = Json::parse(R"({"b": {"z": 1, "a": [2, {"y": "ギフト", "x": null}]}, "a": true})");
  // The canonical form has spaces after commas and colons and sorted keys, while dump below is
  // compact; a digest taken over one does not match the other.
  EXPECT_EQ(canonical_dump(doc),
            R"({"a": true, "b": {"a": [2, {"x": null, "y": "ギフト"}], "z": 1}})");
  EXPECT_EQ(dump(Json{{"name", "指定ギフト"}}), R"({"name":"指定ギフト"})");
}

// Wraps a 1 in depth levels: nested(2, "[", "]") is "[[1]]".
std::string nested(int depth, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(ParseJson, StopsAtTheDepthLimitBeforeBuildingDeepValues) {
  // Arrays and objects are both tried, as each must count toward the depth.
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    SCOPED_TRACE(open);
    const auto at_limit = parse_json(nested(kMaxJsonDepth, open, close));
    ASSERT_TRUE(at_limit);
    // A value accepted at the limit can be written and read again, so stored documents remain
    // readable.
    EXPECT_EQ(parse_json(dump(*at_limit)), at_limit);
    EXPECT_FALSE(parse_json(nested(kMaxJsonDepth + 1, open, close)));
    // The hostile case: a small body nested tens of thousands of levels deep.
    EXPECT_FALSE(parse_json(nested(65000, open, close)));
    EXPECT_THROW(parse_json_or_throw(nested(65000, open, close)), JsonTooDeep);
  }
  // Brackets inside texts are not nesting.
  EXPECT_EQ(parse_json_or_throw("[\"" + std::string(5000, '[') + "\"]")[0].get<std::string>().size(), 5000u);
  // Malformed and empty texts give no value, just as too deep ones do; only the throwing form
  // tells them apart.
  EXPECT_FALSE(parse_json("{not json"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_THROW(parse_json_or_throw("{not json"), Json::parse_error);
  // The JSON library would stop at a NUL byte and take the text before it.
  const std::string with_nul("{\"a\": 1}\0[[", 11);
  // The length of 11 is 8 characters of JSON, the NUL and two brackets. It has to be given, since
  // a string built from the literal alone would end at the NUL and hold valid JSON.
  EXPECT_FALSE(parse_json(with_nul));
  EXPECT_THROW(parse_json_or_throw(with_nul), Json::parse_error);
  EXPECT_THROW(parse_json_or_throw(std::string("\0", 1)), Json::parse_error);
  EXPECT_EQ(parse_json_or_throw(R"({"b": [1, {"c": null}]})"), Json::parse(R"({"b": [1, {"c": null}]})"));
}

TEST(Text, UnicodeTrimFoldUpperLength) {
  // The ideographic space U+3000 and the no-break space U+00A0 are trimmed like ASCII blanks.
  EXPECT_EQ(text::trim("\u3000 Rose\u00a0\t"), "Rose");
  EXPECT_EQ(text::trim(" \n "), "");
  // Folding and upper-casing can lengthen a text: one "ß" becomes two letters.
  EXPECT_EQ(text::casefold("Straße"), "strasse");
  EXPECT_EQ(text::casefold("ROSE"), text::casefold("rose"));
  EXPECT_EQ(text::upper("straße"), "STRASSE");
  // Length and cut count characters, not bytes: these five take 15 bytes in UTF-8, and a cut by
  // bytes could split one.
  EXPECT_EQ(text::length("指定ギフト"), 5u);
  EXPECT_EQ(text::cut("指定ギフト", 2), "指定");
  EXPECT_EQ(text::lower("ÄBC@Example.COM"), "äbc@example.com");
}

}  // namespace
}  // namespace fragtide
