// Parsing TikTok's gift list: the answer's shape, every rule that skips an entry, the fields of
// a kept row, and the 5,000-entry cut.
#include <gtest/gtest.h>

#include "catalog/gift_list_parser.hpp"

namespace fragtide::catalog {
namespace {

// These built-in hosts decide which picture URL of an entry the parser may take.
const ImageHosts& hosts() { return default_image_hosts(); }

// Builds an entry that breaks no rule by itself, so a test spoils only what it is about. Id and
// name are Json rather than text so that a case can pass a wrong type, such as true or 42.
Json gift(Json id, Json name = "Rose") {
  return Json{{"id", std::move(id)},
              {"name", std::move(name)},
              {"diamond_count", 1},
              {"type", 1},
              {"image", {{"url_list", {"https://p16-webcast.tiktokcdn.com/img/rose.webp"}}}}};
}

// Gives "parsed" when nothing is thrown, so an answer accepted by mistake shows up as a text
// mismatch. Only GiftListError is caught; another exception type escapes and fails the test.
std::string failure(const Json& answer) {
  try {
    parse_gift_list(answer, hosts());
  } catch (const GiftListError& e) {
    return e.what();
  }
  return "parsed";
}

TEST(GiftListParser, RefusesAnswersWithoutAUsableList) {
  // An empty "gifts" array gets the same message as a missing or mistyped one.
  for (const Json& answer : {Json::array(), Json{{"gifts", Json::array()}}, Json{{"gifts", "Rose"}}, Json{{"data", 1}}, Json("x")}) {
    EXPECT_EQ(failure(answer), kGiftListFormatMessage) << answer.dump();
  }
  // This list has a usable shape, but each of its four entries breaks a rule, which is reported
  // with a different message.
  EXPECT_EQ(failure(Json{{"gifts", {gift(0), gift("abc"), 7, gift(5, "  ")}}}), kNoValidGiftMessage);
}

TEST(GiftListParser, SkipsEntriesThatBreakARule) {
  struct Case {
    const char* what;
    Json entry;
  };
  const Case skipped[] = {
      {"not an object", Json::array({1})},
      {"id zero", gift(0)},
      {"id zero as text", gift("000")},
      {"negative id", gift(-5)},
      {"id with a letter", gift("12a")},
      {"fractional id", gift(1.5)},
      {"boolean id", gift(true)},
      {"missing id", Json{{"name", "Rose"}}},
      {"blank name", gift(9, " \t\u3000")},
      {"name not text", gift(9, 42)},
      {"repeated id", gift(5655, "Second Rose")},
  };
  for (const auto& c : skipped) {
    // The valid entry comes first for two reasons: it keeps the parse from failing with
    // kNoValidGiftMessage, and it is the earlier holder of id 5655 in the repeated-id case.
    const auto parsed = parse_gift_list(Json{{"gifts", {gift(5655), c.entry}}}, hosts());
    ASSERT_EQ(parsed.rows.size(), 1u) << c.what;
    EXPECT_EQ(parsed.rows[0]["name"], "Rose") << c.what;  // the first of a repeated id wins
    EXPECT_EQ(parsed.skipped, 1u) << c.what;
  }
}

TEST(GiftListParser, BuildsRowsWithNullForValuesThatAreNotCounts) {
  // Neither true nor the text "1" is converted to the number 1. With the type unknown, streakable
  // is null rather than false.
  Json odd = gift(7);
  odd["diamond_count"] = true;
  odd["type"] = "1";
  Json negative = gift("8");
  negative["diamond_count"] = -1;
  // Zero is a valid type and gives streakable false; only the count of -1 becomes null.
  negative["type"] = 0;
  Json fraction = gift(9);
  fraction["diamond_count"] = 1.5;
  fraction["image"] = Json{{"url_list", {"http://p16-webcast.tiktokcdn.com/a.png", "https://evil.example/a.png",
                                         "https://p19-webcast.tiktokcdn.com/ok.png"}}};
  // The single URL is plain http, so none passes. The row is still kept, with empty texts instead
  // of null for both addresses.
  Json no_picture = gift(10);
  no_picture["image"] = Json{{"url_list", {"http://p16-webcast.tiktokcdn.com/a.png"}}};

  const auto parsed = parse_gift_list(Json{{"gifts", {gift(5655), odd, negative, fraction, no_picture}}}, hosts());
  ASSERT_EQ(parsed.rows.size(), 5u);
  const Json& rose = parsed.rows[0];
  EXPECT_EQ(rose["id"], "5655");  // a number becomes its decimal text
  EXPECT_EQ(rose["diamond_count"], 1);
  EXPECT_EQ(rose["coin_count"], nullptr);
  EXPECT_EQ(rose["streakable"], true);
  EXPECT_EQ(rose["preview_url"], "/gift-image/" + image_key("https://p16-webcast.tiktokcdn.com/img/rose.webp"));

  EXPECT_EQ(parsed.rows[1]["diamond_count"], nullptr);
  EXPECT_EQ(parsed.rows[1]["type"], nullptr);
  EXPECT_EQ(parsed.rows[1]["streakable"], nullptr);
  EXPECT_EQ(parsed.rows[2]["diamond_count"], nullptr);
  EXPECT_EQ(parsed.rows[2]["streakable"], false);
  EXPECT_EQ(parsed.rows[3]["diamond_count"], nullptr);
  EXPECT_EQ(parsed.rows[3]["image_url"], "https://p19-webcast.tiktokcdn.com/ok.png");  // the first that passes
  EXPECT_EQ(parsed.rows[4]["image_url"], "");
  EXPECT_EQ(parsed.rows[4]["preview_url"], "");
}

TEST(GiftListParser, CutsNamesToTwoHundredCharacters) {
  std::string long_name;
  // Each character takes three bytes in UTF-8, so the name has 750 bytes and the expected result
  // 600. The limit counts characters and must not split one.
  for (int i = 0; i < 250; ++i) long_name += "薔";
  const auto parsed = parse_gift_list(Json{{"gifts", {gift(1, long_name)}}}, hosts());
  std::string expected;
  for (int i = 0; i < 200; ++i) expected += "薔";
  EXPECT_EQ(parsed.rows[0]["name"], expected);
}

TEST(GiftListParser, LooksAtTheFirstFiveThousandEntriesOnly) {
  Json gifts = Json::array();
  for (int i = 1; i <= 4999; ++i) gifts.push_back(gift(i));
  gifts.push_back(gift(1));     // entry 5000: a repeat, counted
  gifts.push_back(gift(6000));  // entry 5001: neither used nor counted
  // Without the cut, id 6000 would make 5,000 rows and this entry would raise skipped to 2.
  gifts.push_back("junk");
  const auto parsed = parse_gift_list(Json{{"gifts", gifts}}, hosts());
  EXPECT_EQ(parsed.rows.size(), 4999u);
  EXPECT_EQ(parsed.skipped, 1u);
  EXPECT_EQ(parsed.rows.back()["id"], "4999");
}

}  // namespace
}  // namespace fragtide::catalog
