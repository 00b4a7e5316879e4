/*
 * Follows gift notices from the event or test request that makes them, through the game_notices
 * table, to the creator's answer, the public output and the desktop window's snapshot. Each
 * service is started with the notices subsystem on a clock that moves only when a test moves it,
 * so limits and expiry never depend on real time. That clock is shared by the tests and is not set
 * back between them, which is why a test first steps past the one-second limit before it asks for
 * a test notice. Beside the HTTP answers, the tests look into the database and the registry, where
 * the current owner is kept.
 */
#include <atomic>
#include <thread>

#include "notices/notice_bodies.hpp"
#include "notices/notification_routes.hpp"
#include "service_fixture.hpp"
#include "stream/stream_subsystems.hpp"
#include "support/manual_clock.hpp"

namespace fragtide::testing {
namespace {

const char* const k422 = "入力内容の形式・文字数・数値の範囲を確認してください。";

// The clock of the notices in every service of this program; tests move it by hand.
ManualClock& notice_clock() {
  // A static local outlives the services, which hold on to the clock by reference.
  static ManualClock clock;
  return clock;
}

class Notices : public ServiceFixture {
 protected:
  // Runs before the service starts. The full list of subsystems is kept and only the install step
  // of notices is swapped, so the others start as they do in the program.
  void configure(service::ServiceOptions& options) override {
    options.subsystems = stream::stream_subsystems();
    for (auto& s : options.subsystems)
      if (s.name == "notices")
        s.install = [](web::App& app, service::Context& context) {
          notices::install_with_clock(app, context, notice_clock());
        };
  }

  notices::NoticeRegistry& registry() { return *notices::registry_of(service_->seams()); }

  // Members in changes are laid over the base, so a test can add settings or even replace enabled
  // itself.
  static Json enabled(Json changes = Json::object()) {
    Json body{{"enabled", true}};
    body.update(changes);
    return body;
  }
  // Gifts with the same msg_id count as one event, so a test that wants several applied must give
  // each its own. The giftId is a number here, while the settings take gift ids as strings.
  static Json gift(const std::string& msg_id, const std::string& viewer = "viewer1", int count = 1) {
    return Json{{"event", "gift"},
                {"data", {{"msgId", msg_id}, {"giftId", 5655}, {"giftName", "Rose"}, {"repeatCount", count},
                          {"uniqueId", viewer}, {"nickname", viewer}}}};
  }
  // The condition is pasted into the SQL as it stands, so pass literals only; the default 1
  // matches every row.
  std::vector<db::Row> notices(const std::string& where = "1") {
    return service_->database().unit(
        [&](db::Connection& c) { return c.query("SELECT * FROM game_notices WHERE " + where + " ORDER BY id"); });
  }
  // Creator 1 is the first one signed in on the fresh database; target() and overlay_key() speak
  // of that creator only.
  std::int64_t target() {
    return service_->database().unit([](db::Connection& c) {
      return c.query_one("SELECT target FROM users WHERE id = 1")->at("target").get<std::int64_t>();
    });
  }
  std::string overlay_key() {
    return service_->database().unit([](db::Connection& c) {
      return c.query_one("SELECT overlay_key FROM users WHERE id = 1")->at("overlay_key").get<std::string>();
    });
  }
  // Moves past the test notices' one-second limit.
  static void next_test() { notice_clock().advance(1.1); }
};

TEST_F(Notices, SettingsRoundTripAndTheNativeStatusWithoutTheDesktop) {
  auto c = signed_in();
  auto r = c.get("/api/game-notifications");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["settings"], notices::defaults());
  EXPECT_EQ(r.json()["native"], (Json{{"running", false}, {"capture_excluded", false},
                                      {"error", "Windowsアプリ内で利用できます"}}));
  EXPECT_EQ(registry().owner(), 1) << "reading makes the caller the owner";

  r = c.post("/api/game-notifications/settings",
             Json{{"enabled", true}, {"size", 150}, {"gift_ids", {"5655"}}, {"unknown", 1}});
  // Unknown members are dropped without an error, and members not sent keep their defaults.
  ASSERT_EQ(r.status, 200) << r.body;
  Json expected = notices::defaults();
  expected.update(Json{{"enabled", true}, {"size", 150}, {"gift_ids", {"5655"}}});
  EXPECT_EQ(r.json()["settings"], expected);
  const auto stored = service_->database().unit(
      [](db::Connection& c) { return c.query_one("SELECT settings FROM game_notice_settings")->at("settings"); });
  EXPECT_EQ(Json::parse(stored.get<std::string>()), expected) << "all ten members stored, nothing else";
}

TEST_F(Notices, SettingsRefusals) {
  auto c = signed_in();
  struct Case {
    Json body;
    int status;
    const char* detail;
  };
  // The ids 1 to 101 are distinct and well formed, so only their number can be the reason for the
  // refusal.
  Json many = Json::array();
  for (int i = 0; i < 101; ++i) many.push_back(std::to_string(i + 1));
  // Two kinds of refusal: a wrong type, range, choice or list length gives 422 with the general
  // text, while a list of strings whose content is no gift id gives 400 with its own text. So the
  // number 5655 is a 422, but the string 56a5 is a 400. A duration of 10 is accepted in the burst
  // test, which makes 11 the first value past the limit.
  const Case cases[] = {
      {{{"size", 69}}, 422, k422},
      {{{"duration", 11}}, 422, k422},
      {{{"max_visible", 0}}, 422, k422},
      {{{"min_diamonds", 1000001}}, 422, k422},
      {{{"enabled", "true"}}, 422, k422},
      {{{"output", "stream"}}, 422, k422},
      {{{"position", "center"}}, 422, k422},
      {{{"filter_mode", "none"}}, 422, k422},
      {{{"gift_ids", many}}, 422, k422},
      {{{"gift_ids", {5655}}}, 422, k422},
      {{{"gift_ids", {"56a5"}}}, 400, notices::kGiftIdsMessage},
      {{{"gift_ids", {std::string(33, '1')}}}, 400, notices::kGiftIdsMessage},
      {{{"gift_ids", {""}}}, 400, notices::kGiftIdsMessage},
  };
  for (const auto& k : cases) {
    auto r = c.post("/api/game-notifications/settings", k.body);
    EXPECT_EQ(r.status, k.status) << k.body.dump();
    EXPECT_EQ(r.json()["detail"], k.detail) << k.body.dump();
    // Only the 400 names the field at fault.
    if (k.status == 400) EXPECT_EQ(r.json()["field"], "gift_ids");
  }
  EXPECT_EQ(c.get("/api/game-notifications").json()["settings"], notices::defaults()) << "nothing stored";

  // Order of checks: a non-JSON body before the session, the session before the fields, the
  // fields before the origin.
  auto anonymous = client();
  EXPECT_EQ(anonymous.post_raw("/api/game-notifications/settings", "{oops").status, 422);
  EXPECT_EQ(anonymous.post("/api/game-notifications/settings", Json{{"size", 1}}).status, 401);
  c.origin = "http://evil.example";
  EXPECT_EQ(c.post("/api/game-notifications/settings", Json{{"size", 1}}).status, 422);
  // The id x would be a 400 from the right origin. Getting 403 shows that the content of the ids
  // is checked after the origin, unlike the range of size just above.
  auto foreign = c.post("/api/game-notifications/settings", Json{{"gift_ids", {"x"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.json()["detail"], "この送信元からは操作できません");
  EXPECT_EQ(c.post("/api/game-notifications/test", Json::object()).status, 403);
}

TEST_F(Notices, SwitchingOffEndsRunningNoticesForGood) {
  auto c = signed_in();
  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled()).status, 200);
  ASSERT_EQ(c.post("/api/event", gift("g1")).json()["applied"], true);
  EXPECT_EQ(c.get("/api/game-notifications").json()["active"].size(), 1u);

  // The clock stands still throughout this test, so the notice cannot have expired: only the
  // switching off can have emptied the active list. History keeps it.
  ASSERT_EQ(c.post("/api/game-notifications/settings", Json{{"enabled", false}}).status, 200);
  auto on = c.post("/api/game-notifications/settings", enabled());
  EXPECT_TRUE(on.json()["active"].empty()) << "not revived";
  EXPECT_EQ(on.json()["history"].size(), 1u);
}

TEST_F(Notices, TestNotices) {
  auto c = signed_in();
  next_test();
  // Notices are off by default, so the request is well formed but writes nothing.
  auto off = c.post("/api/game-notifications/test", Json::object());
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json()["detail"], notices::kTestNotWritten);

  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled()).status, 200);
  // Half a second after the refused attempt, so still inside its one-second limit.
  notice_clock().advance(0.5);
  auto soon = c.post("/api/game-notifications/test", Json::object());
  EXPECT_EQ(soon.status, 429) << "a failed test still counts";
  EXPECT_EQ(soon.json()["detail"], notices::kTestTooSoon);

  next_test();
  auto r = c.post("/api/game-notifications/test", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  const Json notice = r.json()["active"][0];
  EXPECT_EQ(notice["gift_id"], "0") << "no catalog, no gift named";
  EXPECT_EQ(notice["name"], "通知テスト");
  EXPECT_EQ(notice["sender"], "テスト送信者");
  EXPECT_EQ(notice["count"], 3);
  EXPECT_EQ(notice["source"], "simulation");
  EXPECT_EQ(notice["image_url"], "");
  EXPECT_TRUE(notice["diamond_count"].is_null());

  // A named gift outside the selected list is refused; the route never changes the owner.
  ASSERT_EQ(c.post("/api/game-notifications/settings",
                   enabled({{"filter_mode", "selected"}, {"gift_ids", {"1"}}})).status, 200);
  // Saving the settings made creator 1 the owner. Clearing it here lets the check below show that
  // an accepted test notice does not set it again.
  registry().clear_owner(1);
  next_test();
  EXPECT_EQ(c.post("/api/game-notifications/test", Json{{"gift_id", "5655"}}).status, 400);
  next_test();
  EXPECT_EQ(c.post("/api/game-notifications/test", Json{{"gift_id", "1"}}).status, 200);
  EXPECT_EQ(registry().owner(), std::nullopt);
  next_test();
  // The same 33 digits are a 400 in the settings but a 422 here. The step before it keeps the time
  // limit from answering first.
  EXPECT_EQ(c.post("/api/game-notifications/test", Json{{"gift_id", std::string(33, '1')}}).status, 422);
}

// Test notices and real gifts at once: every gift of either kind is in exactly one notice.
TEST_F(Notices, TestNoticesDuringABurstOfGifts) {
  auto c = signed_in();
  // The eight steps below move the clock 8.8 s in all, which stays within this duration of ten
  // seconds.
  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled({{"duration", 10}})).status, 200);
  constexpr int kGifts = 60;
  // The burst has its own client with the same session cookie, so the two threads share the
  // creator but no client object.
  std::thread burst([&] {
    auto b = client();
    b.set_cookie("ft_session", *c.cookie("ft_session"));
    // Distinct message ids keep any gift from being refused as a duplicate; the senders go round
    // v0, v1 and v2.
    for (int i = 0; i < kGifts; ++i) b.post("/api/event", gift("burst" + std::to_string(i), "v" + std::to_string(i % 3), 2));
  });
  int accepted = 0;
  for (int i = 0; i < 8; ++i) {
    next_test();
    accepted += c.post("/api/game-notifications/test", Json::object()).status == 200;
  }
  // Joined before the sums, which would otherwise miss gifts still on their way.
  burst.join();
  auto sum = [&](const std::string& where) {
    std::int64_t total = 0;
    // Counts are added up instead of rows, so the totals hold however the gifts are spread over
    // notices: 8 tests of 3 make 24, 60 gifts of 2 make 120.
    for (const auto& n : notices(where)) total += n["count"].get<std::int64_t>();
    return total;
  };
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(sum("sender = 'テスト送信者'"), 3 * accepted);
  EXPECT_EQ(sum("sender <> 'テスト送信者'"), 2 * kGifts);
}

// A notice exists exactly when its event was applied.
TEST_F(Notices, NoticeFollowsItsEvent) {
  auto c = signed_in();
  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled()).status, 200);
  const std::int64_t before = target();
  // The trigger makes the insert into the event log fail. Notice, target and the memory of g1 must
  // all be undone with it; were g1 remembered, sending it again below would be refused as a
  // duplicate.
  service_->database().unit([](db::Connection& c) {
    c.exec("CREATE TRIGGER log_full BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'log full'); END");
  });
  EXPECT_EQ(c.post("/api/event", gift("g1")).status, 500);
  EXPECT_TRUE(notices().empty()) << "rolled back with its event";
  EXPECT_EQ(target(), before);

  service_->database().unit([](db::Connection& c) { c.exec("DROP TRIGGER log_full"); });
  EXPECT_EQ(c.post("/api/event", gift("g1")).json()["applied"], true) << "the same event, afresh";
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(target(), before + 1);

  // An unreadable settings row makes no notice fail: the defaults (off) apply, the event counts.
  service_->database().unit([](db::Connection& c) { c.exec("UPDATE game_notice_settings SET settings = '{'"); });
  EXPECT_EQ(c.post("/api/event", gift("g2")).json()["applied"], true);
  EXPECT_EQ(target(), before + 2);
  EXPECT_EQ(notices().size(), 1u);
  // The bad row is not passed over in silence: the registry notes a fault for creator 1.
  EXPECT_TRUE(registry().faults().reported(1));
  EXPECT_EQ(c.get("/api/game-notifications").json()["settings"], notices::defaults());
}

TEST_F(Notices, PublicOutput) {
  auto c = signed_in();
  const std::string key = overlay_key();
  const std::string data = "/api/gift-notifications/" + key;
  // A key cut to 19 characters, 20 letters that are nobody's key, and the real key with one
  // character too many: the data and the page must refuse them alike.
  for (const std::string bad : {key.substr(0, 19), std::string(20, 'a'), key + "!"}) {
    EXPECT_EQ(client().get("/api/gift-notifications/" + bad).status, 404) << bad;
    EXPECT_EQ(client().get("/gift-notifications/" + bad).status, 404) << bad;
  }
  auto page = client().get("/gift-notifications/" + key);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<html"), std::string::npos);

  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled()).status, 200);
  ASSERT_EQ(c.post("/api/event", gift("g1", "<b>x</b>")).json()["applied"], true);
  EXPECT_EQ(c.get("/api/game-notifications").json()["active"].size(), 1u);
  Json pub = client().get(data).json();
  EXPECT_TRUE(pub["active"].empty()) << "output \"self\" shows nothing to the stream";

  // No new gift is sent. The notice already running becomes public because the output setting is
  // applied when the data is read.
  ASSERT_EQ(c.post("/api/game-notifications/settings", enabled({{"output", "both"}, {"position", "bottom-left"}})).status, 200);
  auto r = client().get(data);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  pub = r.json();
  // The public settings hold these four members only; size, duration and max_visible are the
  // defaults here.
  EXPECT_EQ(pub["settings"], (Json{{"position", "bottom-left"}, {"size", 100}, {"duration", 5}, {"max_visible", 3}}));
  ASSERT_EQ(pub["active"].size(), 1u);
  Json members = Json::array();
  for (const auto& [k, v] : pub["active"][0].items()) members.push_back(k);
  // Arrays compare in order, so both the set of members and their sequence are fixed.
  EXPECT_EQ(members, (Json{"id", "gift_id", "name", "sender", "source", "count", "image_url", "diamond_count",
                           "updated_at", "expires_at"}));
  // The answer is JSON, not HTML, and carries the nickname exactly as it was sent.
  EXPECT_EQ(pub["active"][0]["sender"], "<b>x</b>");
  EXPECT_FALSE(pub.contains("history"));
}

TEST_F(Notices, OwnerAndTheNativeSnapshot) {
  auto first = signed_in();
  auto second = signed_in("second@example.com", "Second");
  // Signing in makes nobody the owner, and without an owner the snapshot falls back to the
  // defaults.
  EXPECT_EQ(registry().snapshot(0), (Json{{"settings", notices::defaults()}, {"active", Json::array()}}));

  ASSERT_EQ(first.post("/api/game-notifications/settings", enabled()).status, 200);
  ASSERT_EQ(first.post("/api/event", gift("g1")).json()["applied"], true);
  EXPECT_EQ(registry().owner(), 1);
  EXPECT_EQ(registry().snapshot(0)["active"].size(), 1u);
  // The argument is a time, and a notice counts only if it was updated after it. The clock has not
  // moved since the gift, so the two times are equal and the notice is left out; 0 lets it
  // through.
  EXPECT_TRUE(registry().snapshot(notice_clock().wall_seconds())["active"].empty()) << "only later updates";

  EXPECT_EQ(second.post("/api/auth/logout", Json::object()).status, 200);
  EXPECT_EQ(registry().owner(), 1) << "another creator's logout keeps the owner";
  EXPECT_EQ(first.post("/api/auth/logout", Json::object()).status, 200);
  EXPECT_EQ(registry().owner(), std::nullopt);
  EXPECT_TRUE(registry().snapshot(0)["active"].empty());
}

// The desktop program attaches its window; the routes then report the window's own status.
TEST_F(Notices, AttachedWindowStatus) {
  struct Window : notices::NativeNoticeWindow {
    notices::NativeStatus status() const override { return {true, true, "", 42}; }
  };
  registry().attach_native(std::make_shared<Window>());
  auto c = signed_in();
  // The hwnd member appears only with a window attached; the answer without one has just the other
  // three.
  EXPECT_EQ(c.get("/api/game-notifications").json()["native"],
            (Json{{"running", true}, {"capture_excluded", true}, {"error", ""}, {"hwnd", 42}}));
}

}  // namespace
}  // namespace fragtide::testing
