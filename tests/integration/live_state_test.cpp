/*
 * Compares what the creator and the public get to see of one state: the /api/me and /api/public
 * answers, the overlay page, and the private and public WebSocket streams. The tests change that
 * state through /api/event or straight in the users table, then look at the next answer or frame.
 * Stream tests read the opening snapshot first, so that a later read can only bring a change.
 */
#include "service_fixture.hpp"

#include "db/database.hpp"

#include <atomic>
#include <thread>

namespace fragtide::testing {
namespace {

using namespace std::chrono_literals;

class LiveState : public ServiceFixture {
 protected:
  std::string overlay_key(TestClient& c) { return c.get("/api/me").json()["overlay_key"]; }
  std::unique_ptr<TestWebSocket> open_public(const std::string& key) {
    return TestWebSocket::connect(port_, "/api/live/" + key);
  }
  static Json simulated_like(int count) {
    return Json{{"event", "like"}, {"data", {{"likeCount", count}}}};
  }
};

// Both the public answer and the public stream are checked against this list, so a new private
// member is covered only once it is added here.
const char* kPrivateMembers[] = {"email", "overlay_key", "rules", "gift_settings_version",
                                 "auth_mode", "cloud", "connection"};

TEST_F(LiveState, SnapshotFormsAndProgress) {
  auto c = signed_in();
  auto me = c.get("/api/me").json();
  std::string order;
  for (auto& [k, v] : me.items()) order += k + " ";
  // The text is cut just before events: the members up to completed must come in exactly this
  // order, and what follows is left open.
  EXPECT_EQ(order.substr(0, order.find(" events")),
            "name game kills target base_target game_kills matches likes stream_no theme "
            "revision last_event remaining progress completed");
  EXPECT_EQ(me["email"], "creator@example.com");
  EXPECT_FALSE(me.contains("connection"));

  auto pub = client().get("/api/public/" + me["overlay_key"].get<std::string>());
  ASSERT_EQ(pub.status, 200);
  EXPECT_EQ(pub.header("Cache-Control"), "no-store");
  for (const char* key : kPrivateMembers) EXPECT_FALSE(pub.json().contains(key)) << key;
  EXPECT_EQ(client().get("/api/public/unknown").status, 404);

  struct Case {
    int kills, target, progress, remaining;
    bool completed;
  };
  // Progress is kills / target in percent, halves rounded to the even number, capped at 100. 1 of
  // 8 is 12.5 and gives 12, 3 of 8 is 37.5 and gives 38, 1 of 200 is 0.5 and gives 0. With 50 of
  // 30, remaining stops at 0 instead of -20.
  for (const auto& k : {Case{1, 8, 12, 7, false}, Case{3, 8, 38, 5, false},
                        Case{1, 200, 0, 199, false}, Case{50, 30, 100, 0, true}}) {
    // Written without raising the revision; the next GET must still work out its figures from the
    // changed row.
    service_->database().unit([&](db::Connection& db) {
      db.exec("UPDATE users SET kills = ?, target = ?", {k.kills, k.target});
    });
    auto s = c.get("/api/me").json();
    EXPECT_EQ(s["progress"], k.progress) << k.kills << "/" << k.target;
    EXPECT_EQ(s["remaining"], k.remaining);
    EXPECT_EQ(s["completed"], k.completed);
  }
}

TEST_F(LiveState, OverlayPageChecksTheKeyForm) {
  auto c = signed_in();
  const std::string key = overlay_key(c);
  auto page = client().get("/overlay/" + key);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  for (const std::string& bad : {std::string(19, 'a'), std::string(30, 'a') + "!", std::string(40, 'b')})
    EXPECT_EQ(client().get("/overlay/" + bad).status, 404) << bad;
}

TEST_F(LiveState, PublicStreamSendsOnChangeOnly) {
  auto c = signed_in();
  const std::string key = overlay_key(c);
  EXPECT_THROW(open_public(std::string(40, 'z')), WsRefused);

  auto ws = open_public(key);
  auto first = ws->read(2s);
  ASSERT_TRUE(first);
  auto snapshot = Json::parse(*first);
  for (const char* member : kPrivateMembers) EXPECT_FALSE(snapshot.contains(member)) << member;
  EXPECT_FALSE(ws->read(400ms)) << "nothing changed, nothing sent";

  Json gift{{"event", "gift"}, {"data", {{"msgId", "g1"}, {"giftName", "Rose"}}}};
  EXPECT_EQ(c.post("/api/event", gift).json()["applied"], true);
  auto next = ws->read(1s);
  ASSERT_TRUE(next);
  // One Rose raises the target by one, from 30.
  EXPECT_EQ(Json::parse(*next)["target"], 31);
  EXPECT_EQ(Json::parse(*next)["last_event"], "ROSE ×1");

  EXPECT_EQ(c.post("/api/event", gift).json()["reason"], "duplicate");
  EXPECT_FALSE(ws->read(400ms)) << "a refused duplicate changes nothing";

  // A like below the threshold still raises the revision.
  EXPECT_EQ(c.post("/api/event", simulated_like(5)).json()["reason"], "below threshold");
  EXPECT_TRUE(ws->read(1s));
}

TEST_F(LiveState, PublicStreamsShareOneFrameAndSeeChangesMadeWithoutANotice) {
  auto c = signed_in();
  const std::string key = overlay_key(c);
  std::vector<std::unique_ptr<TestWebSocket>> overlays;
  for (int i = 0; i < 3; ++i) {
    overlays.push_back(open_public(key));
    ASSERT_TRUE(overlays.back()->read(2s));
  }
  // Another process (or a writer that does not notify) changes the row: the overlays still get
  // it, from the feed's own look at the store, within a second.
  {
    // A connection of its own bypasses the service's writers, so the feed gets no notice. The
    // commit has to come before the reads, since other connections see only committed rows.
    db::Connection other(service_->core().database.file(), 5.0);
    other.exec("UPDATE users SET kills = 7, revision = revision + 1 WHERE id = 1");
    other.commit();
  }
  std::optional<std::string> seen;
  for (auto& overlay : overlays) {
    auto frame = overlay->read(2s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(Json::parse(*frame)["kills"], 7);
    // Compared as text, so even a different member order would fail.
    if (seen) EXPECT_EQ(*frame, *seen) << "every overlay sends the same frame";
    seen = frame;
  }
}

TEST_F(LiveState, PrivateStreamNeedsSessionAndOriginAndClosesAfterLogout) {
  auto c = signed_in();
  const HeaderList cookie{{"Cookie", c.cookie_header()}};
  // Caught by hand rather than with EXPECT_THROW, because the status carried by the exception is
  // checked too.
  try {
    TestWebSocket::connect(port_, "/api/live");
    ADD_FAILURE() << "no session must be refused";
  } catch (const WsRefused& e) {
    EXPECT_EQ(e.status, 403);
  }
  EXPECT_THROW(TestWebSocket::connect(port_, "/api/live",
                                      {{"Cookie", c.cookie_header()}, {"Origin", "http://evil.example"}}),
               WsRefused);

  auto ws = TestWebSocket::connect(port_, "/api/live", {{"Cookie", c.cookie_header()}, {"Origin", origin()}});
  auto first = ws->read(2s);
  ASSERT_TRUE(first);
  auto snapshot = Json::parse(*first);
  EXPECT_TRUE(snapshot.contains("connection"));
  EXPECT_TRUE(snapshot.contains("email"));

  ASSERT_EQ(c.post("/api/auth/logout", Json::object()).status, 200);
  // Other frames may come before the close, so up to 20 reads of 100 ms give it about two seconds.
  for (int i = 0; i < 20 && !ws->closed(); ++i) ws->read(100ms);
  EXPECT_TRUE(ws->closed());
  EXPECT_EQ(ws->close_code(), 4401);
}

// Counts the passes of private streams: each pass asks for the connection status once.
class CountingReceivers : public service::ReceiverLink {
 public:
  Json connection_snapshot(std::int64_t) const override {
    ++passes;
    return Json::object();
  }
  // Mutable because the counting method is const, atomic because the service's threads add to it
  // while the test reads it.
  mutable std::atomic<int> passes{0};
};

TEST_F(LiveState, AClientFloodingItsPrivateStreamCostsAFewPassesASecond) {
  static CountingReceivers counting;  // outlives any pass still running after the test
  service_->seams().install_receivers(counting);
  auto c = signed_in();
  auto ws = TestWebSocket::connect(port_, "/api/live", {{"Cookie", c.cookie_header()}, {"Origin", origin()}});
  ASSERT_TRUE(ws->read(2s));
  // Taken after the opening frame, so the pass that made that frame is not charged to the flood.
  const int before = counting.passes;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3000; ++i) ws->send("x");
  std::this_thread::sleep_for(500ms);
  // The time includes the sending, so a slow machine gets a higher bound: 0.8 s allows 8 + 2 = 10
  // passes.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // One pass per message would be 3,000; the bound is ten a second.
  EXPECT_LE(counting.passes - before, static_cast<int>(seconds * 10) + 2);
  ws->close();
  service_->seams().install_receivers(service_->receivers());
}

}  // namespace
}  // namespace fragtide::testing
