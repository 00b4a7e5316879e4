/*
 * Posts to the settings, rules, match and reset routes as a signed-in creator and checks both the
 * stored result and the exact refusal. Tables of cases cover the refusals: 422 has one fixed text
 * and no field, while a 400 names its reason and, for the forms here, the field. The limits served
 * to the pages are fed back into the routes so that the two cannot drift apart. Each test gets a
 * fresh service, but the requests within one test build on each other's state.
 */
#include "service_fixture.hpp"

namespace fragtide::testing {
namespace {

using SettingsRoutes = ServiceFixture;

TEST_F(SettingsRoutes, ConfigAndHudThemeValidation) {
  auto c = signed_in();
  auto ok = c.post("/api/config", Json{{"game", "VALORANT"}, {"base_target", 50}, {"theme", "amber"},
                                       {"name", "  新しい名前 "}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  // The spaces around the name are gone from the stored value.
  EXPECT_EQ(ok.json()["name"], "新しい名前");
  EXPECT_EQ(ok.json()["base_target"], 50);
  EXPECT_EQ(ok.json()["target"], 30) << "the target waits for the next reset";

  struct Case {
    const char* path;
    Json body;
    int status;
    const char* detail;
  };
  const char* k422 = "入力内容の形式・文字数・数値の範囲を確認してください。";
  // Each row is valid apart from what it tests. The number is checked strictly: the text "5", the
  // fraction form 5.0 and true are all refused with 422 and not converted to an integer. A missing
  // name, in contrast, gets the 400 about its length.
  const Case cases[] = {
      {"/api/config", {{"game", "DOOM"}, {"base_target", 5}, {"name", "ab"}}, 400, "未対応のゲームです"},
      {"/api/config", {{"base_target", 5}, {"theme", "pink"}, {"name", "ab"}}, 400, "無効なテーマです"},
      {"/api/config", {{"base_target", 5}}, 400, "表示名は2〜45文字で指定してください"},
      {"/api/config", {{"base_target", 0}, {"name", "ab"}}, 422, k422},
      {"/api/config", {{"base_target", "5"}, {"name", "ab"}}, 422, k422},
      {"/api/config", {{"base_target", 5.0}, {"name", "ab"}}, 422, k422},
      {"/api/config", {{"base_target", true}, {"name", "ab"}}, 422, k422},
      {"/api/hud-theme", {{"theme", "cyan"}}, 400, "無効なHUDテーマです"},
      {"/api/match", {{"kills", 101}}, 422, k422},
      {"/api/rules", {{"like", Json::object()}, {"follow", Json::object()}, {"gifts", Json::array()}}, 400,
       "ルールの変更先が無効です"},
  };
  for (const auto& k : cases) {
    auto r = c.post(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body.dump();
    EXPECT_EQ(r.json()["detail"], k.detail) << k.path << " " << k.body.dump();
  }
  // A valid HUD theme still goes through after all the refusals.
  EXPECT_EQ(c.post("/api/hud-theme", Json{{"theme", "cyber"}}).json()["theme"], "cyber");
}

// The settings forms mark the field a refusal names; the fixed 422 answer and refusals about no
// single field have none.
TEST_F(SettingsRoutes, RefusalsNameTheirField) {
  auto c = signed_in();
  // The broken variants start from the creator's stored rules, so each one has a single error and
  // the reported field is unambiguous.
  const Json rules = c.get("/api/me").json()["rules"];
  Json bad_gift = rules;
  // Positions in a reported path count from 0, so the second gift appears as gifts.1.gift_id.
  bad_gift["gifts"][1]["gift_id"] = "12ab";
  Json bad_follow = rules;
  bad_follow["follow"]["action"] = "jump";
  struct Case {
    const char* path;
    Json body;
    int status;
    const char* field;  // nullptr: no field member
  };
  const Case cases[] = {
      {"/api/config", {{"game", "DOOM"}, {"base_target", 5}, {"name", "ab"}}, 400, "game"},
      {"/api/config", {{"base_target", 5}, {"theme", "pink"}, {"name", "ab"}}, 400, "theme"},
      {"/api/config", {{"base_target", 5}, {"name", "a"}}, 400, "name"},
      {"/api/config", {{"base_target", 0}, {"name", "ab"}}, 422, nullptr},
      {"/api/hud-theme", {{"theme", "cyan"}}, 400, "theme"},
      {"/api/rules", bad_gift, 400, "gifts.1.gift_id"},
      {"/api/rules", bad_follow, 400, "follow.action"},
      {"/api/match", {{"kills", 101}}, 422, nullptr},
  };
  for (const auto& k : cases) {
    auto r = c.post(k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.path << " " << k.body.dump();
    const Json answer = r.json();
    EXPECT_TRUE(answer["detail"].is_string()) << r.body;
    if (k.field) {
      // A missing field becomes an empty text here and fails the comparison, with the request
      // printed.
      EXPECT_EQ(answer.value("field", ""), k.field) << k.path << " " << k.body.dump();
    } else {
      EXPECT_FALSE(answer.contains("field")) << k.path << " " << r.body;
    }
  }
}

// The pages read the bounds and choices of their forms from /ui/limits.js; every choice served
// there is one the routes accept, and the bounds are the ones they enforce.
TEST_F(SettingsRoutes, FormLimitsAreServedOnceAndMatchTheChecks) {
  auto c = signed_in();
  // Fetched with a new client that has no session, so the limits are available without signing in.
  auto script = client().get("/ui/limits.js");
  ASSERT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "application/javascript");
  const std::string prefix = "export const LIMITS = ";
  // Searching backwards from position 0 can match only at the very start, so this tests that the
  // script begins with the prefix.
  ASSERT_EQ(script.body.rfind(prefix, 0), 0u) << script.body;
  // Cuts out the JSON between the prefix and the last semicolon. Taking the last one means a
  // semicolon inside a value would not end the text early.
  const Json limits = Json::parse(script.body.substr(prefix.size(), script.body.rfind(';') - prefix.size()));

  for (const auto& game : limits["games"]) {
    EXPECT_EQ(c.post("/api/config", {{"game", game}, {"base_target", 5}, {"name", "ab"}}).status, 200) << game;
  }
  for (const auto& theme : limits["themes"]) {
    EXPECT_EQ(c.post("/api/config", {{"theme", theme}, {"base_target", 5}, {"name", "ab"}}).status, 200) << theme;
  }
  for (const auto& theme : limits["hud_themes"]) {
    EXPECT_EQ(c.post("/api/hud-theme", {{"theme", theme}}).status, 200) << theme;
  }
  const Json& target = limits["base_target"];
  EXPECT_EQ(c.post("/api/config", {{"base_target", target["max"]}, {"name", "ab"}}).status, 200);
  // One above the served maximum must fail; together with the line before, this pins the bound
  // exactly.
  EXPECT_EQ(c.post("/api/config", {{"base_target", target["max"].get<int>() + 1}, {"name", "ab"}}).status, 422);
  const Json& name = limits["display_name"];
  EXPECT_EQ(c.post("/api/config", {{"base_target", 5}, {"name", std::string(name["max"].get<std::size_t>(), 'n')}}).status, 200);
  // A name that is one too long is refused with 400, unlike the 422 for a number out of range,
  // because the name length has its own message and field.
  EXPECT_EQ(c.post("/api/config", {{"base_target", 5}, {"name", std::string(name["max"].get<std::size_t>() + 1, 'n')}}).status, 400);
  EXPECT_EQ(c.post("/api/match", {{"kills", limits["match_kills"]["max"].get<int>() + 1}}).status, 422);
  // Compared as a list, so the order of the actions matters as well as their names.
  EXPECT_EQ(limits["actions"], (Json{"kills_plus", "kills_minus", "target_plus", "target_minus"}));
  EXPECT_EQ(limits["gift_rules"]["max"], 40);
}

TEST_F(SettingsRoutes, RulesAreValidatedAndStored) {
  auto c = signed_in();
  Json rules = c.get("/api/me").json()["rules"];
  rules["gifts"].push_back({{"name", "Lion"}, {"gift_id", "6369"}, {"action", "kills_plus"}, {"amount", 3}});
  rules["expected_version"] = nullptr;
  auto saved = c.post("/api/rules", rules);
  ASSERT_EQ(saved.status, 200) << saved.body;
  // A new creator starts with two gift rules, and the added Lion is the third.
  EXPECT_EQ(saved.json()["rules"]["gifts"].size(), 3u);
  // The rule was sent without an id; the service assigned one of 8 characters.
  EXPECT_EQ(saved.json()["rules"]["gifts"][2]["id"].get<std::string>().size(), 8u);

  Json gift{{"event", "gift"}, {"data", {{"giftName", "Lion"}, {"giftId", "6369"}}}};
  // One Lion, matched by the new rule, changes the score by the rule's amount of 3.
  EXPECT_EQ(c.post("/api/event", gift).json()["delta"], 3);
}

TEST_F(SettingsRoutes, MatchesAndReset) {
  auto c = signed_in();
  // Registered second, so the first creator holds the receiver; the last checks depend on this
  // order.
  auto other = signed_in("other@example.com", "Other");
  auto match = c.post("/api/match", Json{{"kills", 7}});
  ASSERT_EQ(match.status, 200);
  EXPECT_EQ(match.json()["kills"], 7);
  EXPECT_EQ(match.json()["game_kills"], 7);
  EXPECT_EQ(match.json()["last_event"], "試合終了：+7 KILLS");
  EXPECT_EQ(match.json()["events"][0]["label"], "試合終了｜7キル追加");

  // Writes the counters straight to the store to get near the limit without playing 999 matches.
  // Id 1 is the creator registered first.
  service_->database().unit([](db::Connection& db) {
    db.exec("UPDATE users SET matches = 999, kills = 1000000 WHERE id = 1");
  });
  // The thousandth match is still accepted and the kills may pass one million; the match after it
  // is refused with 409.
  EXPECT_EQ(c.post("/api/match", Json{{"kills", 1}}).json()["kills"], 1000001);
  auto full = c.post("/api/match", Json{{"kills", 1}});
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(full.json()["detail"], "配信の試合数が上限に達しました");

  Json follow{{"event", "follow"}, {"data", {{"uniqueId", "dave"}}}};
  EXPECT_EQ(c.post("/api/event", follow).json()["applied"], true);
  // This event carries no msgId, so the repeat is recognised by the follower within the stream.
  EXPECT_EQ(c.post("/api/event", follow).json()["reason"], "already followed");

  auto reset = c.post("/api/reset", Json::object());
  ASSERT_EQ(reset.status, 200);
  const Json s = reset.json();
  EXPECT_EQ(s["kills"], 0);
  EXPECT_EQ(s["target"], 30);
  EXPECT_EQ(s["stream_no"], 2);
  // The reset also clears the match count, so the limit reached above no longer applies.
  EXPECT_EQ(s["matches"], 0);
  EXPECT_EQ(s["last_event"], "新しい配信を開始");
  // Earlier matches and follows no longer appear in the list, which holds just the reset entry of
  // the new stream.
  ASSERT_EQ(s["events"].size(), 1u);
  EXPECT_EQ(s["events"][0]["label"], "配信をリセット");
  EXPECT_EQ(c.post("/api/event", follow).json()["applied"], true) << "follows are per stream";

  // Only the owner's reset raises the selection's generation.
  auto generation = [&] {
    // Reads the stored row and not the copy the service holds in memory.
    return service_->database().unit([](db::Connection& db) {
      return db.query_one("SELECT generation FROM receiver_settings")->at("generation").get<int>();
    });
  };
  // The generation starts at 1, and the reset by the receiver's owner above made it 2. The other
  // creator's reset below must leave it there, or it would cut off a receiver that is not theirs.
  EXPECT_EQ(generation(), 2);
  ASSERT_EQ(other.post("/api/reset", Json::object()).status, 200);
  EXPECT_EQ(generation(), 2);
}

}  // namespace
}  // namespace fragtide::testing
