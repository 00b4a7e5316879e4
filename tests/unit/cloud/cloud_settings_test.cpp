/*
 * Exercises the conversion of settings between their local form and the form the cloud stores. Two
 * fixture documents, one rich and one near the lower limits, are passed through validate and
 * to_cloud, wrapped by stored_as_cloud as a snapshot, and read back with from_cloud. The refusal
 * tests damage one valid document or snapshot per case and compare the exception's text, because
 * local faults and cloud faults carry different messages. No state is shared between tests: each
 * builds its own copies, so edits never reach another test.
 */
#include "cloud/cloud_settings.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace fragtide::cloud {
namespace {

// A full document: two gift rules, a card with a member of its own, every optional gallery member.
Json full_document() {
  // Other tests index into this text, so its order matters: gifts[0] is "rose" with an identifier
  // and gifts[1] is "g2" without one, while the cards stand the other way round. Several values
  // sit right at an accepted limit: amount 1000, image_size 32, max_items 40 and
  // background_opacity 0. The refusal cases step just past the first three with 1001, 31 and 41.
  return Json::parse(R"({
    "schema_version": 1,
    "config": {"name": " 配信者ミルボ ", "game": "VALORANT", "base_target": 25, "theme": "cute"},
    "rules": {
      "like": {"enabled": true, "step": 250, "action": "target_plus", "amount": 1},
      "follow": {"enabled": false, "action": "target_minus", "amount": 2},
      "gifts": [
        {"id": "rose", "name": "Rose", "gift_id": "5655", "enabled": true, "action": "kills_minus", "amount": 3},
        {"id": "g2", "name": "ローズ", "enabled": true, "action": "kills_plus", "amount": 1000}
      ]
    },
    "gallery": {
      "theme": "fps", "mode": "strip", "size": 150, "columns": 2, "show_effect": false,
      "cards": {
        "g2": {"label": "二番", "order": 7, "glow": "#ff00ff"},
        "rose": {"image_url": "https://p16.example/rose.png", "category": "rescue", "visible": false}
      },
      "image_size": 32, "max_items": 40, "align": "end", "background": "#0aF19c",
      "background_opacity": 0, "text_color": "#FFFFFF", "animate": true, "show_details": false
    }
  })");
}

// Leaves out every optional gallery member and has no gifts, so it shows that those may be absent.
// Its two-character name, base_target 1, size 60 and columns 8 are accepted, whereas the refusal
// cases reject a single character, 0, 59 and 9.
Json minimal_document() {
  return Json::parse(R"({
    "schema_version": 1,
    "config": {"name": "ab", "game": "OTHER", "base_target": 1, "theme": "minimal"},
    "rules": {"like": {"enabled": false, "step": 1, "action": "kills_plus", "amount": 1},
              "follow": {"enabled": true, "action": "kills_plus", "amount": 1}, "gifts": []},
    "gallery": {"theme": "cute", "mode": "grid", "size": 60, "columns": 8, "show_effect": true,
                "cards": {}}
  })");
}

// What the cloud does with a save: preferences come back under `settings`, rows as sent.
Json stored_as_cloud(const Json& cloud, const std::string& version = "v1") {
  // With `exists` true, from_cloud goes on to read the other members instead of returning an empty
  // optional. Rows are copied in the order to_cloud produced them, so a test that wants another
  // order must change the cloud document before wrapping it.
  return {{"exists", true},
          {"version", version},
          {"profile", cloud["profile"]},
          {"preferences", {{"settings", cloud["preferences"]}}},
          {"rules", cloud["rules"]},
          {"gallery_items", cloud["gallery_items"]}};
}

// Ids and names are numbered so that no two rules collide, which leaves the count as the only
// thing under test: 40 rules pass the round trip and 41 are refused. None has a gift_id, which is
// allowed because the names differ.
Json with_gifts(int n) {
  Json doc = minimal_document();
  for (int i = 0; i < n; ++i)
    doc["rules"]["gifts"].push_back({{"id", "r" + std::to_string(i)},
                                     {"name", "gift " + std::to_string(i)},
                                     {"enabled", true}, {"action", "target_plus"}, {"amount", 1}});
  return doc;
}

TEST(CloudSettings, ValidDocumentsSurviveTheRoundTripUnchanged) {
  Json forty = with_gifts(40);
  // Orders run downwards from 200, the highest accepted value, to 161 for r39. The cards must
  // still come back in the order they were added, so sorting them by `order` on the way would
  // break the comparison.
  for (int i = 0; i < 40; ++i)
    forty["gallery"]["cards"]["r" + std::to_string(i)] = {{"order", 200 - i}};
  Json same_names = minimal_document();
  // "Rose" and "rose" count as the same name but are accepted here because both rules have an
  // identifier and the identifiers differ. The refusal cases show the same clash failing as soon
  // as either identifier is absent or empty.
  same_names["rules"]["gifts"] = Json::parse(R"([
    {"id": "a", "name": "Rose", "gift_id": "1", "enabled": true, "action": "kills_plus", "amount": 1},
    {"id": "b", "name": "rose", "gift_id": "2", "enabled": false, "action": "kills_plus", "amount": 1},
    {"id": "c", "name": "Tulip", "enabled": true, "action": "kills_plus", "amount": 1}])");
  Json long_names = minimal_document();
  // Each text is at its longest accepted length: 45 for the name, 32 for the id and the gift_id,
  // 80 for the gift name, 24 for the card label and 600 for the image address (10 + 590). The 80
  // copies of "名" take 240 bytes in UTF-8, so the limit has to be counted in characters, not
  // bytes.
  long_names["config"]["name"] = std::string(45, 'x');
  long_names["rules"]["gifts"] = {{{"id", std::string(32, 'k')},
                                   {"name", [] { std::string s; for (int i = 0; i < 80; ++i) s += "名"; return s; }()},
                                   {"gift_id", std::string(32, '9')},
                                   {"enabled", true}, {"action", "target_minus"}, {"amount", 1}}};
  // The card's key must equal the rule's id above, since a card that belongs to no rule is
  // refused.
  long_names["gallery"]["cards"] = {{std::string(32, 'k'), {{"label", "ラベルラベルラベルラベルラベルラベルラベルラベル"},
                                                             {"image_url", "https://x/" + std::string(590, 'a')}}}};

  for (const Json& doc : {full_document(), minimal_document(), forty, same_names, long_names}) {
    // The result is compared with the validated document rather than with `doc`, because
    // validation fills in an empty gift_id where a rule has none.
    const Json valid = validate(doc);
    const auto back = from_cloud(stored_as_cloud(to_cloud(doc)));
    ASSERT_TRUE(back.has_value());
    // Comparing the dumped text also checks the order of members, so a conversion that returns the
    // right values in another order fails here.
    EXPECT_EQ(back->dump(), valid.dump()) << doc.dump();
  }
}

// Plants one unknown member at each of four levels and expects all of them to be dropped without
// an error. Cards are the exception: "glow" is not a member the checks know, yet it must survive.
TEST(CloudSettings, ValidateKeepsOnlyKnownMembersAndPassesCardsWhole) {
  Json doc = full_document();
  doc["extra"] = 1;
  doc["config"]["kills"] = 99;
  doc["rules"]["like"]["note"] = "x";
  doc["gallery"]["unknown"] = true;
  const Json before = doc;
  const Json v = validate(doc);
  EXPECT_EQ(doc, before) << "the argument is never changed";
  EXPECT_FALSE(v.contains("extra"));
  EXPECT_FALSE(v["config"].contains("kills"));
  EXPECT_FALSE(v["rules"]["like"].contains("note"));
  EXPECT_FALSE(v["gallery"].contains("unknown"));
  EXPECT_EQ(v["config"]["name"], " 配信者ミルボ ") << "the name is kept untrimmed";
  EXPECT_EQ(v["rules"]["gifts"][1]["gift_id"], "") << "an absent gift_id becomes empty";
  EXPECT_EQ(v["gallery"]["cards"]["g2"]["glow"], "#ff00ff");
  // Keys are gathered in a vector, not a set, so that their order is checked too. Optional members
  // are expected after "cards".
  std::vector<std::string> keys;
  for (const auto& [k, _] : v["gallery"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"theme", "mode", "size", "columns", "show_effect", "cards",
                                            "image_size", "max_items", "align", "background",
                                            "background_opacity", "text_color", "animate",
                                            "show_details"}));
}

// Pins down where each local value lands in the cloud form. The expected values stand in extra
// parentheses because the preprocessor would otherwise split the macro's arguments at the commas
// inside the braces.
TEST(CloudSettings, CloudDocumentHasTheTabledShape) {
  const Json cloud = to_cloud(full_document());
  EXPECT_EQ(cloud["profile"], (Json{{"display_name", " 配信者ミルボ "}}));
  const Json& prefs = cloud["preferences"];
  EXPECT_EQ(prefs["schema_version"], 1);
  EXPECT_EQ(prefs["app"], (Json{{"game", "VALORANT"}, {"base_target", 25}, {"theme", "cute"}}));
  // Cards travel as gallery_items, so the gallery preferences must not carry a second copy.
  EXPECT_FALSE(prefs["gallery"].contains("cards"));
  EXPECT_EQ(prefs["gallery"]["background"], "#0aF19c");
  // A flat brace list of strings makes a JSON list, while the pairs on the next line make an
  // object. Gift rows have no place for a position or an identifier, so both are kept in the
  // preferences, keyed by rule id; "g2" is listed even though its identifier is empty.
  EXPECT_EQ(prefs["gift_order"], (Json{"rose", "g2"}));
  EXPECT_EQ(prefs["gift_identifiers"], (Json{{"rose", "5655"}, {"g2", ""}}));
  const Json& rows = cloud["rules"];
  // One row each for like and follow, then one per gift: 2 + 2 = 4. ASSERT ends the test on a
  // wrong count, before the rows are indexed below.
  ASSERT_EQ(rows.size(), 4u);
  // The like rule's step becomes trigger_count. Target actions keep their names in the cloud, but
  // kills_minus and kills_plus turn into current_minus and current_plus, as the gift rows show.
  EXPECT_EQ(rows[0], (Json{{"event_type", "like"}, {"event_key", "like"}, {"trigger_count", 250},
                           {"effect", "target_plus"}, {"amount", 1}, {"enabled", true}, {"label", "like"}}));
  // A follow rule has no step, so its row is sent with a count of 1, as gift rows are.
  EXPECT_EQ(rows[1]["trigger_count"], 1);
  EXPECT_EQ(rows[2], (Json{{"event_type", "gift"}, {"event_key", "rose"}, {"trigger_count", 1},
                           {"effect", "current_minus"}, {"amount", 3}, {"enabled", true}, {"label", "Rose"}}));
  EXPECT_EQ(rows[3]["effect"], "current_plus");
  const Json& items = cloud["gallery_items"];
  ASSERT_EQ(items.size(), 2u);
  // Items follow the order of the cards, not that of the rules, so "g2" comes first. `style` holds
  // the whole card, including the unknown "glow", while label, image_url and display_order are
  // copied out beside it.
  EXPECT_EQ(items[0], (Json{{"gift_id", "g2"}, {"label", "二番"}, {"image_url", ""}, {"display_order", 7},
                            {"style", {{"label", "二番"}, {"order", 7}, {"glow", "#ff00ff"}}}}));
  // The "rose" card has no `order`, and the row then gets 0.
  EXPECT_EQ(items[1]["display_order"], 0);
  EXPECT_EQ(items[1]["image_url"], "https://p16.example/rose.png");
}

TEST(CloudSettings, RefusesDocumentsThatDoNotFit) {
  using Edit = std::function<void(Json&)>;
  // `edit` damages an otherwise valid document, and `what` names the case in the failure output,
  // since all cases share one loop.
  struct Case {
    const char* what;
    Edit edit;
  };
  // Many numeric cases lie one step outside a value that other tests accept, such as card order
  // 201 against 200. Types are strict: true and 1.0 do not pass for the integer 1, nor 1 for true.
  // The huge unsigned value is 2^64 - 1, which would turn into -1 if it were narrowed to a signed
  // 64-bit integer before the range check. "Straße" and "STRASSE" clash because full case folding
  // turns ß into ss, which lower-casing alone would not do.
  const std::vector<Case> cases = {
      {"not an object", [](Json& d) { d = Json::array(); }},
      {"schema 2", [](Json& d) { d["schema_version"] = 2; }},
      {"schema true", [](Json& d) { d["schema_version"] = true; }},
      {"schema 1.0", [](Json& d) { d["schema_version"] = 1.0; }},
      {"no gallery", [](Json& d) { d.erase("gallery"); }},
      {"config a list", [](Json& d) { d["config"] = Json::array(); }},
      {"name of one character after trimming", [](Json& d) { d["config"]["name"] = "  a  "; }},
      {"name of 46", [](Json& d) { d["config"]["name"] = std::string(46, 'n'); }},
      {"name a number", [](Json& d) { d["config"]["name"] = 12; }},
      {"game lower case", [](Json& d) { d["config"]["game"] = "apex"; }},
      {"theme unknown", [](Json& d) { d["config"]["theme"] = "pink"; }},
      {"base target true", [](Json& d) { d["config"]["base_target"] = true; }},
      {"base target 0", [](Json& d) { d["config"]["base_target"] = 0; }},
      {"base target 1000000", [](Json& d) { d["config"]["base_target"] = 1000000; }},
      {"base target 5.5", [](Json& d) { d["config"]["base_target"] = 5.5; }},
      {"base target huge unsigned", [](Json& d) { d["config"]["base_target"] = 18446744073709551615ull; }},
      {"like step 100001", [](Json& d) { d["rules"]["like"]["step"] = 100001; }},
      {"like without step", [](Json& d) { d["rules"]["like"].erase("step"); }},
      {"follow enabled 1", [](Json& d) { d["rules"]["follow"]["enabled"] = 1; }},
      {"follow action unknown", [](Json& d) { d["rules"]["follow"]["action"] = "current_plus"; }},
      {"amount 1001", [](Json& d) { d["rules"]["gifts"][0]["amount"] = 1001; }},
      {"amount false", [](Json& d) { d["rules"]["gifts"][0]["amount"] = false; }},
      {"gifts an object", [](Json& d) { d["rules"]["gifts"] = Json::object(); }},
      {"41 gift rules", [](Json& d) { d = with_gifts(41); }},
      {"empty id", [](Json& d) { d["rules"]["gifts"][0]["id"] = ""; }},
      {"id of 33", [](Json& d) { d["rules"]["gifts"][0]["id"] = std::string(33, 'i'); }},
      {"duplicate id", [](Json& d) { d["rules"]["gifts"][1]["id"] = "rose"; }},
      {"empty gift name", [](Json& d) { d["rules"]["gifts"][0]["name"] = ""; }},
      {"gift name of 81", [](Json& d) { d["rules"]["gifts"][0]["name"] = std::string(81, 'g'); }},
      {"gift_id with a letter", [](Json& d) { d["rules"]["gifts"][0]["gift_id"] = "56a"; }},
      {"gift_id of 33 digits", [](Json& d) { d["rules"]["gifts"][0]["gift_id"] = std::string(33, '1'); }},
      {"gift_id a number", [](Json& d) { d["rules"]["gifts"][0]["gift_id"] = 5655; }},
      {"gift_id in full-width digits", [](Json& d) { d["rules"]["gifts"][0]["gift_id"] = "５６"; }},
      {"duplicate gift_id", [](Json& d) { d["rules"]["gifts"][1]["gift_id"] = "5655"; d["rules"]["gifts"][1]["name"] = "x"; }},
      {"same name, neither has an identifier",
       [](Json& d) { d["rules"]["gifts"][0].erase("gift_id"); d["rules"]["gifts"][1]["name"] = "rose"; }},
      {"same name, only the second has an identifier",
       [](Json& d) { d["rules"]["gifts"][0]["gift_id"] = ""; d["rules"]["gifts"][1]["name"] = "ROSE"; d["rules"]["gifts"][1]["gift_id"] = "7"; }},
      {"same name by full case folding",
       [](Json& d) { d["rules"]["gifts"][0]["name"] = "Straße"; d["rules"]["gifts"][1]["name"] = "STRASSE"; }},
      {"gallery theme cyan", [](Json& d) { d["gallery"]["theme"] = "cyan"; }},
      {"gallery mode", [](Json& d) { d["gallery"]["mode"] = "list"; }},
      {"size 59", [](Json& d) { d["gallery"]["size"] = 59; }},
      {"columns 9", [](Json& d) { d["gallery"]["columns"] = 9; }},
      {"show_effect 0", [](Json& d) { d["gallery"]["show_effect"] = 0; }},
      {"cards a list", [](Json& d) { d["gallery"]["cards"] = Json::array(); }},
      {"image_size 31", [](Json& d) { d["gallery"]["image_size"] = 31; }},
      {"max_items 41", [](Json& d) { d["gallery"]["max_items"] = 41; }},
      {"align left", [](Json& d) { d["gallery"]["align"] = "left"; }},
      {"background of five digits", [](Json& d) { d["gallery"]["background"] = "#12345"; }},
      {"background not hex", [](Json& d) { d["gallery"]["background"] = "#12345g"; }},
      {"opacity 101", [](Json& d) { d["gallery"]["background_opacity"] = 101; }},
      {"text colour without #", [](Json& d) { d["gallery"]["text_color"] = "1234567"; }},
      {"animate null", [](Json& d) { d["gallery"]["animate"] = nullptr; }},
      {"card of no rule", [](Json& d) { d["gallery"]["cards"]["nobody"] = Json::object(); }},
      {"card a string", [](Json& d) { d["gallery"]["cards"]["rose"] = "x"; }},
      {"card label of 25", [](Json& d) { d["gallery"]["cards"]["rose"]["label"] = std::string(25, 'l'); }},
      {"card image over http", [](Json& d) { d["gallery"]["cards"]["rose"]["image_url"] = "http://x/a.png"; }},
      {"card image with <", [](Json& d) { d["gallery"]["cards"]["rose"]["image_url"] = "https://x/<a>"; }},
      {"card image of 601", [](Json& d) { d["gallery"]["cards"]["rose"]["image_url"] = "https://" + std::string(593, 'a'); }},
      {"card category", [](Json& d) { d["gallery"]["cards"]["rose"]["category"] = "other"; }},
      {"card visible 1", [](Json& d) { d["gallery"]["cards"]["rose"]["visible"] = 1; }},
      {"card order 201", [](Json& d) { d["gallery"]["cards"]["rose"]["order"] = 201; }},
      {"name not UTF-8", [](Json& d) { d["config"]["name"] = std::string("ab\xff"); }},
  };
  for (const Case& c : cases) {
    // A fresh document per case keeps one edit from hiding the effect of the next.
    Json doc = full_document();
    c.edit(doc);
    // A plain try block is used because the text must be checked as well as the type. ADD_FAILURE
    // does not end the test, so the remaining cases still run.
    try {
      validate(doc);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), std::string(kLocalSettingsMessage)) << c.what;
    }
    // to_cloud has to refuse the same document by itself, without relying on the caller to
    // validate first.
    EXPECT_THROW(to_cloud(doc), SettingsError) << c.what;
  }
}

// An `exists` that is false or absent means nothing is stored, which is an empty optional and not
// an error. The other members may then be missing altogether.
TEST(CloudSettings, SnapshotWithoutSettingsGivesNothing) {
  EXPECT_FALSE(from_cloud(Json{{"exists", false}, {"version", nullptr}}).has_value());
  EXPECT_FALSE(from_cloud(Json{{"version", ""}}).has_value());
}

TEST(CloudSettings, GiftRowsComeBackInStoredOrder) {
  Json cloud = to_cloud(full_document());
  // Rows returned in another order, and a third gift missing from gift_order.
  std::swap(cloud["rules"][2], cloud["rules"][3]);
  // "late" is in neither gift_order nor gift_identifiers. It must still be returned, after the
  // listed gifts and with an empty gift_id.
  cloud["rules"].push_back({{"event_type", "gift"}, {"event_key", "late"}, {"trigger_count", 1},
                            {"effect", "target_plus"}, {"amount", 1}, {"enabled", true},
                            {"label", "Late"}});
  // A row of an unknown event type at the front shifts all the others by one, so like and follow
  // must be found by event_type, not by position. It is inserted after the swap because the swap
  // relies on the old indices 2 and 3.
  cloud["rules"].insert(cloud["rules"].begin(), Json{{"event_type", "share"}, {"event_key", "s"},
                                                    {"effect", "target_plus"}, {"amount", 1},
                                                    {"enabled", true}});
  const auto doc = from_cloud(stored_as_cloud(cloud));
  ASSERT_TRUE(doc.has_value());
  const Json& gifts = (*doc)["rules"]["gifts"];
  ASSERT_EQ(gifts.size(), 3u);
  EXPECT_EQ(gifts[0]["id"], "rose");
  EXPECT_EQ(gifts[0]["gift_id"], "5655");
  EXPECT_EQ(gifts[1]["id"], "g2");
  EXPECT_EQ(gifts[2]["id"], "late");
  EXPECT_EQ(gifts[2]["gift_id"], "");
}

TEST(CloudSettings, RefusesSnapshotsThatDoNotFitWithTheCloudMessage) {
  using Edit = std::function<void(Json&)>;
  // "kills_plus" is refused here because it is the local name of an effect, not the cloud's. A
  // one-character display_name has the right shape but fails the local rules, and even then the
  // cloud message must be the one reported.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"not an object", [](Json& s) { s = "x"; }},
      {"exists a string", [](Json& s) { s["exists"] = "yes"; }},
      {"unknown effect", [](Json& s) { s["rules"][1]["effect"] = "kills_plus"; }},
      {"ignored row without amount", [](Json& s) {
         // Rows of an unknown event type are left out of the result but still checked, so a
         // missing amount fails the whole snapshot.
         s["rules"].push_back({{"event_type", "share"}, {"effect", "target_plus"}, {"enabled", true}}); }},
      {"schema 2", [](Json& s) { s["preferences"]["settings"]["schema_version"] = 2; }},
      {"no settings", [](Json& s) { s["preferences"].erase("settings"); }},
      {"no like row", [](Json& s) { s["rules"].erase(0); }},
      {"rules not a list", [](Json& s) { s["rules"] = Json::object(); }},
      {"card style not an object", [](Json& s) { s["gallery_items"][0]["style"] = 3; }},
      {"card key a number", [](Json& s) { s["gallery_items"][0]["gift_id"] = 5; }},
      {"fails validation", [](Json& s) { s["profile"]["display_name"] = "x"; }},
      {"gift_order not a list", [](Json& s) { s["preferences"]["settings"]["gift_order"] = "rose"; }},
      {"identifier a number", [](Json& s) { s["preferences"]["settings"]["gift_identifiers"]["rose"] = 5655; }},
  };
  for (const auto& [what, edit] : cases) {
    Json snapshot = stored_as_cloud(to_cloud(full_document()));
    edit(snapshot);
    try {
      from_cloud(snapshot);
      ADD_FAILURE() << "accepted: " << what;
    } catch (const SettingsError& e) {
      EXPECT_EQ(e.what(), std::string(kCloudSettingsMessage)) << what;
    }
  }
}

TEST(CloudSettings, LaterRowsReplaceEarlierOnes) {
  Json cloud = to_cloud(full_document());
  // Appended after the original like row, so this one wins: count 9 comes back as step 9 and
  // current_plus as kills_plus.
  cloud["rules"].push_back({{"event_type", "like"}, {"event_key", "like"}, {"trigger_count", 9},
                            {"effect", "current_plus"}, {"amount", 4}, {"enabled", false}});
  // The card is rebuilt from the later `style` alone. The earlier order 7 and "glow" are not
  // merged in, and the row needs no label, image_url or display_order of its own.
  cloud["gallery_items"].push_back({{"gift_id", "g2"}, {"style", {{"label", "new"}}}});
  const auto doc = from_cloud(stored_as_cloud(cloud));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["rules"]["like"],
            (Json{{"enabled", false}, {"step", 9}, {"action", "kills_plus"}, {"amount", 4}}));
  EXPECT_EQ((*doc)["gallery"]["cards"]["g2"], (Json{{"label", "new"}}));
}

}  // namespace
}  // namespace fragtide::cloud
