/*
 * Checks the path of a gallery document from request to storage: validation against the current
 * gift rules, merging with the stored cards, and the version that identifies the saved result.
 * validate_gallery refuses some faults with a Refusal that names the field, and silently repairs
 * or drops others. Its third argument is the previous document, which fills in optional members
 * sent as null. merge_cards then brings back cards whose rules are gone, and relies on the order
 * of the stored object to know which were removed first. Json keeps members in insertion order, so
 * several tests compare dumped text or key sequences.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "gallery/gallery_document.hpp"

namespace fragtide::gallery {
namespace {

// Rules with the gift entries "rose" and "cat".
Json rules() {
  // Cards are matched to the ids under "gifts", not to names or gift_id. "cat" must stay at index
  // 1, because a later test removes it by that position.
  return Json{{"like", {{"enabled", true}, {"action", "target_plus"}, {"amount", 1}, {"step", 100}}},
              {"follow", {{"enabled", true}, {"action", "target_minus"}, {"amount", 1}}},
              {"gifts", Json::array({{{"id", "rose"}, {"name", "Rose"}, {"gift_id", "5655"}, {"enabled", true},
                                      {"action", "target_plus"}, {"amount", 1}},
                                     {{"id", "cat"}, {"name", "Cat"}, {"gift_id", ""}, {"enabled", true},
                                      {"action", "kills_plus"}, {"amount", 2}}})}};
}

// A gallery input as the request body's fields leave it: every declared member present.
Json input(const Json& changes = Json::object()) {
  // The members set to null are the optional ones, for which null means not given.
  Json in = {{"theme", "cute"},     {"size", 100},        {"columns", 4},          {"mode", "grid"},
             {"show_effect", true}, {"cards", Json::object()}, {"image_size", nullptr}, {"max_items", nullptr},
             {"align", nullptr},    {"background", nullptr}, {"background_opacity", nullptr},
             {"text_color", nullptr}, {"animate", nullptr},   {"show_details", nullptr}};
  // Replaces whole top-level members: a "cards" passed by a test takes the place of the empty
  // object and is not merged into it.
  in.update(changes);
  return in;
}

// Gives the detail and field of the refusal, or two empty strings if the input was accepted, so an
// input wrongly let through fails the caller's comparison.
std::pair<std::string, std::string> refusal(const Json& in, const Json& previous = Json()) {
  try {
    validate_gallery(in, rules(), previous);
  } catch (const Refusal& e) {
    EXPECT_EQ(e.status(), 400);
    return {e.detail().get<std::string>(), e.field()};
  }
  return {};
}

TEST(GalleryDocument, DefaultsAndAValidatedEmptyInputAgree) {
  const Json defaults = default_gallery();
  // Compared as text to pin the order of the members as well as their values.
  EXPECT_EQ(defaults.dump(),
            R"({"theme":"cute","size":100,"columns":4,"mode":"grid","show_effect":true,"cards":{},)"
            R"("image_size":64,"max_items":40,"align":"start","background":"#fffafd","background_opacity":94,)"
            R"("text_color":"#544171","animate":true,"show_details":true})");
  // Every member is present after a save, in the same order.
  EXPECT_EQ(validate_gallery(input(), rules(), Json()), defaults);
}

TEST(GalleryDocument, RefusalsInTheirOrderWithTheirField) {
  Json forty_one = Json::object();
  // None of these ids has a rule, and such cards would be dropped later, yet 41 of them are
  // refused: the limit applies to what was sent, not to what would be left.
  for (int i = 0; i < 41; ++i) forty_one["x" + std::to_string(i)] = Json::object();
  const std::string long_url = "https://a/" + std::string(591, 'x');  // 601 characters
  struct Case {
    const char* what;
    Json in;
    const char* detail;
    const char* field;
  } cases[] = {
      {"unknown theme", input({{"theme", "neon"}}), "無効なデザインです", "theme"},
      {"theme before mode", input({{"theme", "Cute"}, {"mode", "list"}}), "無効なデザインです", "theme"},
      {"unknown mode", input({{"mode", "list"}}), "無効な表示方法です", "mode"},
      {"41 cards, even of unknown ids", input({{"cards", forty_one}}), "ギフトは最大40件です", "cards"},
      {"picture over http", input({{"cards", {{"rose", {{"image_url", "http://a/b.png"}}}}}}),
       "画像URLはHTTPSのURLを指定してください", "cards.rose.image_url"},
      {"scheme in capitals", input({{"cards", {{"rose", {{"image_url", "HTTPS://a/b.png"}}}}}}),
       "画像URLはHTTPSのURLを指定してください", "cards.rose.image_url"},
      {"markup in picture URL", input({{"cards", {{"cat", {{"image_url", "https://a/<script>"}}}}}}),
       "画像URLはHTTPSのURLを指定してください", "cards.cat.image_url"},
      {"601-character picture URL", input({{"cards", {{"rose", {{"image_url", long_url}}}}}}),
       "画像URLはHTTPSのURLを指定してください", "cards.rose.image_url"},
      {"unknown category", input({{"cards", {{"rose", {{"category", "boss"}}}}}}), "無効な分類です",
       "cards.rose.category"},
      {"null category", input({{"cards", {{"rose", {{"category", nullptr}}}}}}), "無効な分類です",
       "cards.rose.category"},
      {"unknown alignment", input({{"align", "left"}}), "無効な配置です", "align"},
      {"colour without #", input({{"background", "fffafd"}}), "背景色・文字色は6桁のカラーコードで指定してください",
       "background"},
      {"three-digit colour", input({{"text_color", "#fff"}}), "背景色・文字色は6桁のカラーコードで指定してください",
       "text_color"},
      {"non-hex colour", input({{"text_color", "#12345g"}}), "背景色・文字色は6桁のカラーコードで指定してください",
       "text_color"},
  };
  // A case with two faults, such as a wrong theme together with a wrong mode, also fixes which
  // check comes first. For a card the field is the full path, as in "cards.rose.image_url".
  for (const auto& c : cases) {
    auto [detail, field] = refusal(c.in);
    EXPECT_EQ(detail, c.detail) << c.what;
    EXPECT_EQ(field, c.field) << c.what;
  }
  // A bad value kept from the previous document is refused like a given one.
  EXPECT_EQ(refusal(input(), Json{{"align", "middle"}}).first, "無効な配置です");
}

TEST(GalleryDocument, CardsAreCleanedOrDroppedSilently) {
  // Exactly 600 characters, the longest URL accepted. The blanks put around it below would exceed
  // that, so trimming has to come before the length check.
  const std::string url600 = "https://a/" + std::string(590, 'x');
  // Only "rose" survives, since "ghost" has no rule and the value of "cat" is not an object. Its
  // label is trimmed and then cut from 30 to 24 characters, the order 250 is lowered to 200, the
  // visible 0 becomes false, the missing category becomes "auto", and the unknown member is left
  // out.
  const Json in = input({{"cards",
                          {{"ghost", {{"label", "gone"}}},  // no such rule entry
                           {"cat", "not an object"},
                           {"rose", {{"label", "  " + std::string(30, 'L') + "  "},
                                     {"image_url", " " + url600 + " "},
                                     {"visible", 0},
                                     {"order", 250},
                                     {"extra", 1}}}}}});
  const Json out = validate_gallery(in, rules(), Json());
  ASSERT_EQ(out["cards"].size(), 1u);
  EXPECT_EQ(out["cards"]["rose"].dump(),
            Json({{"label", std::string(24, 'L')}, {"image_url", url600}, {"visible", false},
                  {"category", "auto"}, {"order", 200}})
                .dump());

  // A missing "visible" means true, but a given one is judged by its truth value: null and the
  // empty text hide the card, while the text "no" shows it. For "order", unreadable text counts as
  // 0, numeric text is converted, and negative numbers are raised to 0.
  struct Case {
    Json given;
    bool visible;
    std::int64_t order;
  } cases[] = {
      {Json::object(), true, 0},
      {{{"visible", nullptr}, {"order", "abc"}}, false, 0},
      {{{"visible", ""}, {"order", "7"}}, false, 7},
      {{{"visible", "no"}, {"order", -3}}, true, 0},
  };
  for (const auto& c : cases) {
    const Json cleaned = validate_gallery(input({{"cards", {{"cat", c.given}}}}), rules(), Json())["cards"]["cat"];
    EXPECT_EQ(cleaned["visible"], c.visible) << c.given;
    EXPECT_EQ(cleaned["order"], c.order) << c.given;
  }
  // Labels keep their markup as text: pages render it, never run it.
  EXPECT_EQ(validate_gallery(input({{"cards", {{"cat", {{"label", "<b>\"x\"</b>"}}}}}}), rules(), Json())["cards"]["cat"]["label"],
            "<b>\"x\"</b>");
}

TEST(GalleryDocument, NullOptionalMembersKeepThePreviousValueElseTheDefault) {
  const Json previous = validate_gallery(input({{"image_size", 120}, {"background", "#ABCDEF"}, {"animate", false}}),
                                         rules(), Json());
  // The input leaves the three members null, so they must come from previous. Without that, a
  // client that does not send them would reset the user's choices on each save.
  const Json again = validate_gallery(input(), rules(), previous);
  EXPECT_EQ(again["image_size"], 120);
  EXPECT_EQ(again["background"], "#ABCDEF");
  EXPECT_EQ(again["animate"], false);
  EXPECT_EQ(validate_gallery(input(), rules(), Json())["image_size"], 64);
  // A given value wins over the previous one; members that are not kept never come from it.
  EXPECT_EQ(validate_gallery(input({{"image_size", 32}}), rules(), previous)["image_size"], 32);
  // "columns" is not an optional member: the 4 of the input stands and the 8 of the previous
  // document is ignored.
  EXPECT_EQ(validate_gallery(input(), rules(), Json{{"columns", 8}})["columns"], 4);
  // Previous values outside their member's type or range fall back to the default.
  const Json odd = validate_gallery(input(), rules(), Json{{"image_size", 5000}, {"max_items", "3"}, {"animate", 1}});
  // 5000 is replaced by the default 64 and not clamped to a bound, and the text "3" is not
  // converted to a number, unlike the lenient handling of a card's order.
  EXPECT_EQ(odd["image_size"], 64);
  EXPECT_EQ(odd["max_items"], 40);
  EXPECT_EQ(odd["animate"], true);
}

// Broken JSON and valid JSON of another kind are treated alike, so callers can look up members
// without checking the type first.
TEST(GalleryDocument, StoredTextThatIsNotAnObjectReadsAsEmpty) {
  for (const char* stored : {"", "[1,2]", "\"x\"", "{broken", "null"})
    EXPECT_EQ(read_gallery(stored), Json::object()) << stored;
  EXPECT_EQ(read_gallery(R"({"theme":"fps"})")["theme"], "fps");
}

TEST(GalleryDocument, MergeKeepsCardsOfRemovedRulesAndDropsLeftOutCurrentOnes) {
  // One card for each outcome: "old" has no rule and is kept, "rose" is sent again and replaced,
  // and "cat" still has its rule but was left out of the input, which means the user removed it.
  const Json stored = {{"old", {{"label", "kept"}}}, {"rose", {{"label", "stale"}}}, {"cat", {{"label", "left out"}}}};
  // The arguments are the stored cards, the cards just sent, the rules after this save and the
  // rules before it. Here the rules do not change.
  const Json merged = merge_cards(stored, Json{{"rose", {{"label", "new"}}}}, rules(), rules());
  EXPECT_EQ(merged.dump(), R"({"old":{"label":"kept"},"rose":{"label":"new"}})");
  EXPECT_EQ(merge_cards("not an object", Json::object(), rules(), rules()), Json::object());
}

// Lists the keys in stored order, so that comparing the lists checks the order too.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(GalleryDocument, MergeKeepsTheHundredMostRecentlyRemovedCards) {
  // Stored after earlier saves: a hundred cards of rules removed then, oldest first; "cat" sits
  // before them, but its rule goes only now.
  Json stored = {{"cat", {{"label", "cat"}}}};
  // Position alone records age: "gone0" is the oldest removal and "gone99" the latest.
  for (int i = 0; i < 100; ++i) stored["gone" + std::to_string(i)] = {{"order", i}};
  stored["rose"] = {{"label", "rose"}};
  Json without_cat = rules();
  // Index 1 is "cat", so its rule exists before this save and not after it.
  without_cat["gifts"].erase(1);

  // With "cat" there are 101 cards without a rule, one above the limit of 100. As its rule goes
  // only now, "cat" moves behind "gone99" despite its first place in the store, and "gone0" is
  // dropped. "rose" still has a rule, does not count toward the hundred, and comes last.
  const Json merged = merge_cards(stored, Json{{"rose", {{"label", "new"}}}}, without_cat, rules());
  std::vector<std::string> expected;
  for (int i = 1; i < 100; ++i) expected.push_back("gone" + std::to_string(i));
  expected.insert(expected.end(), {"cat", "rose"});
  EXPECT_EQ(keys(merged), expected);

  // The stored order is the order of removal: the next save drops the oldest again.
  const Json next = merge_cards(merged, Json::object(), Json{{"gifts", Json::array()}}, without_cat);
  // With no rules left, "rose" becomes the newest removal. "gone1" to "gone99", "cat" and "rose"
  // make 101 again, so "gone1" goes.
  expected.erase(expected.begin());
  EXPECT_EQ(keys(next), expected);
}

TEST(GalleryDocument, VersionFollowsTheStoredDocumentsNotTheirSpelling) {
  // Both columns hold JSON as text, which lets the cases below vary the spelling without changing
  // the content.
  auto row = [](const std::string& rules_text, const std::string& gallery_text) {
    return Json{{"rules", rules_text}, {"gallery_json", gallery_text}};
  };
  const std::string v = gift_settings_version(row(R"({"a":1,"b":"ロ"})", "{}"));
  // The digest covers the canonical text of a two-element array, rules first and gallery second.
  // The position tells the two apart, so swapping their contents gives another version.
  EXPECT_EQ(v, crypto::sha256_hex(R"([{"a": 1, "b": "ロ"}, {}])"));
  // Canonical: key order and spacing do not matter.
  EXPECT_EQ(gift_settings_version(row(R"({ "b":"ロ", "a":1 })", "{ }")), v);
  // A change in either document alone must give a new version, otherwise a save based on outdated
  // settings could not be noticed by comparing versions.
  EXPECT_NE(gift_settings_version(row(R"({"a":1,"b":"ロ"})", R"({"theme":"fps"})")), v);
  EXPECT_NE(gift_settings_version(row(R"({"a":2,"b":"ロ"})", "{}")), v);
  // The rules and the gallery are not interchangeable.
  EXPECT_NE(gift_settings_version(row("{}", R"({"a":1,"b":"ロ"})")), v);
  // Unreadable texts still version by their text.
  EXPECT_NE(gift_settings_version(row("{x", "{}")), gift_settings_version(row("{y", "{}")));
}

}  // namespace
}  // namespace fragtide::gallery
