// The direct receiver end to end over the real protocol: the service's own webcast client talks
// to an in-process TikTok LIVE peer, and every pushed event reaches the stream exactly once.
#include "service_fixture.hpp"

#include "common/json.hpp"
#include "db/database.hpp"
#include "fakes/fake_tiktok.hpp"

namespace fragtide::testing {
namespace {

using namespace std::chrono_literals;
using fakes::FakeTikTok;

class DirectWebcast : public ServiceFixture {
 protected:
  void configure(service::ServiceOptions& options) override {
    options.env = tiktok_.environment(options.env);
    options.direct.retry_base = 0.05;
    options.direct.retry_max = 0.2;
  }

  template <class P>
  Json wait_connection(TestClient& c, P predicate) {
    Json s;
    for (int i = 0; i < 200; ++i) {
      s = c.get("/api/connection").json();
      if (predicate(s)) return s;
      std::this_thread::sleep_for(50ms);
    }
    return s;
  }
  bool wait_entered(int connections) {
    return tiktok_.wait_client_frame(
               [](const webcast::wire::PushFrame& f) { return f.payload_type() == "im_enter_room"; }, 5s) &&
           [&] {
             for (int i = 0; i < 100 && tiktok_.push_connections() < connections; ++i) std::this_thread::sleep_for(50ms);
             return tiktok_.push_connections() >= connections;
           }();
  }

  FakeTikTok tiktok_;
};

TEST_F(DirectWebcast, PushedEventsAreCountedExactlyOnceAcrossAReconnect) {
  tiktok_.add_user("alice", 7001);
  auto c = signed_in();
  ASSERT_EQ(c.post("/api/live-config", Json{{"provider", "tiktoklive"}, {"unique_id", "@alice"}}).status, 200);
  ASSERT_EQ(c.post("/api/connection/connect", Json::object()).status, 200);
  auto s = wait_connection(c, [](const Json& j) { return j["state"] == "connected"; });
  ASSERT_EQ(s["state"], "connected") << s.dump();
  EXPECT_EQ(s["live_state"], "live");
  EXPECT_EQ(s["room_id"], "7001");
  ASSERT_TRUE(wait_entered(1));

  // A rose streak 1 → 3 → 5 with one message delivered twice, 250 likes and a follow; each step
  // of the streak comes in a frame of its own, as TikTok sends them.
  tiktok_.push_messages({FakeTikTok::gift(1, 42, 5655, 1, 0, 77)});
  s = wait_connection(c, [](const Json& j) { return j["applied"] == 1; });
  ASSERT_EQ(s["applied"], 1) << s.dump();
  tiktok_.push_messages({FakeTikTok::gift(2, 42, 5655, 3, 0, 77), FakeTikTok::gift(2, 42, 5655, 3, 0, 77),
                         FakeTikTok::like(4, 43, 250, 5000), FakeTikTok::follow(5, 44)},
                        false);
  s = wait_connection(c, [](const Json& j) { return j["received"] == 5 && j["applied"] == 4; });
  ASSERT_EQ(s["applied"], 4) << s.dump();
  tiktok_.push_messages({FakeTikTok::gift(3, 42, 5655, 5, 1, 77)}, true, true, 901, "{\"seq_id\":3}");
  s = wait_connection(c, [](const Json& j) { return j["applied"] == 5; });
  EXPECT_EQ(s["received"], 6) << s.dump();
  EXPECT_EQ(s["applied"], 5) << s.dump();
  EXPECT_EQ(s["rejected"], 0) << s.dump();
  auto me = c.get("/api/me").json();
  EXPECT_EQ(me["target"], 30 + 5 + 2 - 1) << me.dump();
  EXPECT_EQ(me["likes"], 250);

  // The LIVE ends; the receiver reconnects and TikTok re-delivers the streak's last message.
  tiktok_.push_messages({FakeTikTok::control(6, 3)});
  ASSERT_TRUE(wait_entered(2)) << c.get("/api/connection").json().dump();
  s = wait_connection(c, [](const Json& j) { return j["state"] == "connected"; });
  ASSERT_EQ(s["state"], "connected") << s.dump();
  tiktok_.push_messages({FakeTikTok::gift(3, 42, 5655, 5, 1, 77), FakeTikTok::like(7, 43, 1, 5001)});
  s = wait_connection(c, [](const Json& j) { return j["received"] == 8; });
  EXPECT_EQ(s["received"], 8) << s.dump();
  me = c.get("/api/me").json();
  EXPECT_EQ(me["target"], 36) << "the re-delivered gift is not counted again";
  EXPECT_EQ(me["likes"], 251);

  // Disconnecting ends the session.
  ASSERT_EQ(c.post("/api/connection/disconnect", Json::object()).status, 200);
  s = wait_connection(c, [](const Json& j) { return j["state"] == "disconnected"; });
  EXPECT_EQ(s["state"], "disconnected");
}

// Streak steps pushed back to back, one frame each, are applied in the order they arrived: every
// step of every streak is logged as one more gift. Applied out of order, a later step would
// count the steps before it and those would then count nothing.
TEST_F(DirectWebcast, StreakStepsInFramesInARowAreLoggedOneByOne) {
  tiktok_.add_user("alice", 7001);
  auto c = signed_in();
  ASSERT_EQ(c.post("/api/live-config", Json{{"provider", "tiktoklive"}, {"unique_id", "alice"}}).status, 200);
  ASSERT_EQ(c.post("/api/connection/connect", Json::object()).status, 200);
  ASSERT_EQ(wait_connection(c, [](const Json& j) { return j["state"] == "connected"; })["state"], "connected");
  ASSERT_TRUE(wait_entered(1));

  constexpr int kStreaks = 12;
  constexpr int kSteps = 15;
  std::int64_t msg_id = 100;
  for (int streak = 1; streak <= kStreaks; ++streak) {
    for (int step = 1; step <= kSteps; ++step) {
      tiktok_.push_messages({FakeTikTok::gift(++msg_id, 500 + streak, 5655, step, step == kSteps ? 1 : 0, streak)},
                            step % 2 == 0);
    }
  }
  constexpr int kTotal = kStreaks * kSteps;
  // Out of order, some steps would count nothing and this wait would run out.
  const Json s = wait_connection(c, [](const Json& j) { return j["applied"] == kTotal; });
  ASSERT_EQ(s["applied"], kTotal) << s.dump();
  EXPECT_EQ(s["received"], kTotal) << s.dump();

  db::Connection reader(service_->core().database.file(), 5.0);
  const auto log = reader.query("SELECT label, delta FROM events WHERE kind = 'gift' ORDER BY id");
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kTotal));
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i]["label"], "ROSE ×1") << "log entry " << i;
    EXPECT_EQ(log[i]["delta"], 1) << "log entry " << i;
  }
  EXPECT_EQ(c.get("/api/me").json()["target"], 30 + kTotal);
}

TEST_F(DirectWebcast, AnOfflineCreatorIsShownAsNotLive) {
  tiktok_.add_user("alice", 7001, 4);
  auto c = signed_in();
  ASSERT_EQ(c.post("/api/live-config", Json{{"provider", "tiktoklive"}, {"unique_id", "alice"}}).status, 200);
  ASSERT_EQ(c.post("/api/connection/connect", Json::object()).status, 200);
  auto s = wait_connection(c, [](const Json& j) { return j["state"] == "offline"; });
  EXPECT_EQ(s["state"], "offline") << s.dump();
  EXPECT_EQ(s["live_state"], "offline");
  EXPECT_EQ(s["last_error"], "現在は未配信です。配信開始を待って再確認します。");
  EXPECT_EQ(tiktok_.push_connections(), 0);
}

}  // namespace
}  // namespace fragtide::testing
