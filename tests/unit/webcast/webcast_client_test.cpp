// The webcast client against an in-process TikTok LIVE peer over the real protocol: HTTPS room
// lookup and signing, then the TLS push channel with its frames.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <thread>

#include "fakes/fake_tiktok.hpp"
#include "receivers/webcast/webcast_client.hpp"
#include "receivers/webcast/wire_codec.hpp"

namespace fragtide::webcast {
namespace {

using namespace std::chrono_literals;
using fakes::FakeTikTok;
using receivers::LiveClientError;
using receivers::LiveEvent;
using receivers::LiveEventKind;

// Drives one client on a loop run by the test thread, recording every event and the end.
class Harness {
 public:
  // Points all three services at the one fake and trusts its CA file, without which the TLS
  // connections would fail. The short heartbeat interval lets a test see several heartbeats
  // quickly. A test may still change the settings until start() hands them to the client.
  Harness() {
    settings.web_base = settings.webcast_base = settings.sign_base = fake.base_url();
    settings.ca_file = fake.ca_file().string();
    settings.heartbeat_interval = 100ms;
    settings.ws_open_timeout = 5s;
    settings.http_timeout = 5s;
  }

  // Handlers are registered before the client starts, so no early event is missed. The loop turns
  // only inside run_until, which means that events and the end are recorded on the test thread and
  // need no lock.
  void start(const std::string& handle, receivers::LiveStartOptions options = {}) {
    client = std::make_shared<WebcastClient>(handle, settings);
    for (auto kind : {LiveEventKind::connect, LiveEventKind::live_end, LiveEventKind::live_pause,
                      LiveEventKind::live_unpause, LiveEventKind::gift, LiveEventKind::like, LiveEventKind::follow}) {
      // The kind is captured by value, so each event is stored under the kind its handler was
      // registered for.
      client->on(kind, [this, kind](const LiveEvent& e) { events.emplace_back(kind, e); });
    }
    client->start(io, options, [this](std::exception_ptr failure) {
      // Counting the calls, not just noting one, lets tests prove that the end is reported once. A
      // null failure is a normal end, so the pointer alone could not show that the end came.
      ++ended_calls;
      ended = failure;
    });
  }

  // Turns the loop until the condition holds and returns false when the time runs out. The
  // condition is tested before the deadline and before any handler runs, so one that already holds
  // returns true at once.
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // Runs at most one handler, or waits up to 10 ms for one. The condition is thus tested again
      // after every handler, and the deadline is noticed even when nothing happens.
      io.run_one_for(10ms);
    }
    return true;
  }
  bool run_until_ended() { return run_until([this] { return ended_calls > 0; }); }
  // Stops on an end as well, so a failed connection does not use up the whole timeout. A true
  // result therefore does not prove a connection; the count of connect events does.
  bool run_until_connected() {
    return run_until([this] { return ended_calls > 0 || count(LiveEventKind::connect) > 0; });
  }

  int count(LiveEventKind kind) const {
    int n = 0;
    for (const auto& e : events) n += e.first == kind;
    return n;
  }
  // Returns copies in order of arrival, so a test can keep them while the loop goes on adding
  // events.
  std::vector<LiveEvent> of(LiveEventKind kind) const {
    std::vector<LiveEvent> out;
    for (const auto& e : events) {
      if (e.first == kind) out.push_back(e.second);
    }
    return out;
  }
  // The failure's type name; "" for a normal end.
  std::string end_type() const {
    // Also "" before any end, so wait for the end before relying on it.
    if (!ended) return "";
    try {
      // An exception_ptr can be looked into only by throwing it again. A standard exception of
      // another type gets the "unexpected: " prefix and so can't match a type name a test expects.
      std::rethrow_exception(ended);
    } catch (const LiveClientError& e) {
      return e.type_name();
    } catch (const std::exception& e) {
      return std::string("unexpected: ") + e.what();
    }
  }
  // Runs the loop until the fake saw a client frame of this type satisfying `pred`.
  bool wait_frame(const std::string& type, std::function<bool(const wire::PushFrame&)> pred = nullptr) {
    // Looks through all recorded frames on each pass, so a frame that came before the call counts
    // too. The loop keeps turning meanwhile, which is what lets the client send the awaited frame.
    return run_until([&] {
      for (const auto& f : fake.client_frames()) {
        if (f.payload_type() == type && (!pred || pred(f))) return true;
      }
      return false;
    });
  }

  // Members are destroyed in reverse order: the client reference goes before the loop, and the
  // fake outlasts both.
  FakeTikTok fake;
  WebcastSettings settings;
  boost::asio::io_context io;
  // Keeps the loop from stopping when it runs out of work. A stopped io_context returns from
  // run_one_for at once and runs nothing more until it is restarted, so run_until would spin to
  // its deadline.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  std::shared_ptr<WebcastClient> client;
  std::vector<std::pair<LiveEventKind, LiveEvent>> events;
  std::exception_ptr ended;
  int ended_calls = 0;
};

// One session from lookup to the end of the LIVE. The steps build on each other: the two likes
// counted midway are still the expected number after the end.
TEST(WebcastClient, ConnectsEntersTheRoomAndDecodesEveryKindOfPush) {
  Harness h;
  h.settings.sign_api_key = "test-key";
  h.fake.add_user("alice", 7001);
  h.fake.set_initial_messages({FakeTikTok::gift(900, 1, 5655, 1, 1, 0, 2)});  // history: not processed
  h.start("alice");
  ASSERT_TRUE(h.run_until_connected());
  ASSERT_EQ(h.count(LiveEventKind::connect), 1) << h.end_type();
  EXPECT_EQ(h.client->room_id(), "7001");

  // What went over the wire: one browser identity everywhere, the key only to the signer, the
  // TikTok cookies (but no session ones) on the push channel.
  const auto requests = h.fake.requests();
  // The live page, the signer and the push upgrade make at least three requests. They are told
  // apart by path, not by position, and a string left empty because its request never came fails
  // the checks after the loop.
  ASSERT_GE(requests.size(), 3u);
  std::string sign_key, upgrade_cookie, page_agent;
  for (const auto& r : requests) {
    if (r.path == "/@alice/live") page_agent = r.headers.at("user-agent");
    if (r.path == "/webcast/fetch") {
      EXPECT_EQ(r.query.at("room_id"), "7001");
      EXPECT_EQ(r.query.at("user_agent"), h.settings.user_agent);
      sign_key = r.headers.count("x-api-key") ? r.headers.at("x-api-key") : "";
      EXPECT_EQ(r.headers.count("cookie"), 0u) << "TikTok cookies never go to the signer";
    }
    if (r.path == "/webcast/im/ws_proxy/ws_reuse_supplement/") {
      upgrade_cookie = r.headers.at("cookie");
      EXPECT_EQ(r.headers.at("user-agent"), h.settings.user_agent);
      EXPECT_EQ(r.query.at("room_id"), "7001");
      EXPECT_EQ(r.query.at("cursor"), "fake-cursor-1");
      EXPECT_EQ(r.query.at("wrss"), "fake-wrss");
    }
  }
  EXPECT_EQ(page_agent, h.settings.user_agent);
  EXPECT_EQ(sign_key, "test-key");
  EXPECT_NE(upgrade_cookie.find("ttwid=fake-ttwid"), std::string::npos) << upgrade_cookie;
  EXPECT_NE(upgrade_cookie.find("msToken=fake-ms-token"), std::string::npos) << upgrade_cookie;
  // CookieJar gives out this cookie only with header(true), so finding it here would mean that the
  // session cookies had gone along.
  EXPECT_EQ(upgrade_cookie.find("tt-target-idc"), std::string::npos) << upgrade_cookie;

  // The room is entered first, then heartbeats count up.
  ASSERT_TRUE(h.wait_frame("hb", [](const wire::PushFrame& f) {
    wire::HeartbeatMessage hb;
    return hb.ParseFromString(f.payload()) && hb.send_packet_seq_id() == 2;
  }));
  const auto frames = h.fake.client_frames();
  ASSERT_FALSE(frames.empty());
  // A heartbeat has already arrived by now, so finding this frame in front proves that it was sent
  // before them.
  EXPECT_EQ(frames.front().payload_type(), "im_enter_room");
  wire::EnterRoomMessage enter;
  ASSERT_TRUE(enter.ParseFromString(frames.front().payload()));
  EXPECT_EQ(enter.room_id(), 7001);
  EXPECT_GT(enter.enter_unique_id(), 0);

  // A streak (gzip), likes, a follow, a share and the viewer count (plain), an acked frame.
  h.fake.push_messages({FakeTikTok::gift(1, 42, 5655, 1, 0, 77, 1, "Rose", 55), FakeTikTok::gift(2, 42, 5655, 3, 0, 77),
                        FakeTikTok::gift(3, 42, 5655, 3, 1, 77)});
  h.fake.push_messages({FakeTikTok::like(4, 43, 1, 1000000), FakeTikTok::follow(5, 44), FakeTikTok::share(6, 45),
                        FakeTikTok::room_user_seq(7, 321)},
                       false);
  h.fake.push_messages({FakeTikTok::like(8, 46, 15, 1000015)}, true, true, 555, "{\"seq_id\":8}");
  // The ack has to return both the log id and the exact text that came with the pushed frame.
  ASSERT_TRUE(h.wait_frame("ack", [](const wire::PushFrame& f) {
    return f.log_id() == 555 && f.payload() == "{\"seq_id\":8}";
  }));
  // Like 8 was pushed last, so once both likes are in, the gifts, the follow and the viewer count
  // can be checked without further waits.
  ASSERT_TRUE(h.run_until([&] { return h.count(LiveEventKind::like) == 2; }));

  const auto gifts = h.of(LiveEventKind::gift);
  // All three steps of the streak arrive as separate events with the shared group 77 and repeat
  // counts 1, 3 and 3. The client does not merge them; only the last one has repeat_end set.
  ASSERT_EQ(gifts.size(), 3u) << "the sign server's history is not replayed";
  EXPECT_EQ(gifts[0].msg_id, 1);
  EXPECT_EQ(gifts[0].repeat_count, 1);
  EXPECT_EQ(gifts[0].group_id, 77);
  ASSERT_TRUE(gifts[0].to_user.has_value());
  EXPECT_EQ(gifts[0].to_user->id, 55);
  EXPECT_EQ(gifts[2].repeat_count, 3);
  EXPECT_EQ(gifts[2].repeat_end, 1);
  EXPECT_EQ(gifts[2].user.id, 42);
  const auto likes = h.of(LiveEventKind::like);
  // The count is what this one message adds, not the running total: the totals 1000000 and 1000015
  // differ by the 15 of the second like.
  EXPECT_EQ(likes[0].count, 1);
  EXPECT_EQ(likes[1].count, 15);
  ASSERT_EQ(h.count(LiveEventKind::follow), 1) << "a share is not a follow";
  EXPECT_EQ(h.of(LiveEventKind::follow)[0].user.id, 44);
  EXPECT_EQ(h.client->viewers(), 321);

  // Garbage is counted and skipped; the session goes on.
  h.fake.push_raw(std::string("\xff\xfe garbage", 10));
  h.fake.push_messages({FakeTikTok::control(9, 1), FakeTikTok::control(10, 2)});
  // The two control actions give one pause and one unpause, and neither ends the session.
  ASSERT_TRUE(h.run_until([&] { return h.count(LiveEventKind::live_unpause) == 1; }));
  EXPECT_EQ(h.client->malformed_frames(), 1);
  EXPECT_EQ(h.count(LiveEventKind::live_pause), 1);
  EXPECT_EQ(h.ended_calls, 0);

  // The LIVE ends: reported, and the connection ends normally.
  h.fake.push_messages({FakeTikTok::control(11, 3), FakeTikTok::like(12, 47, 1, 1)});
  ASSERT_TRUE(h.run_until_ended());
  EXPECT_EQ(h.end_type(), "");
  EXPECT_EQ(h.count(LiveEventKind::live_end), 1);
  EXPECT_EQ(h.count(LiveEventKind::like), 2) << "nothing after the end is delivered";
  // The condition never holds, so this simply runs the loop for another 100 ms, in which a second
  // call of the end callback would show.
  h.run_until([] { return false; }, 100ms);
  EXPECT_EQ(h.ended_calls, 1);
}

TEST(WebcastClient, BlockedLivePageFallsBackToTheRoomApi) {
  Harness h;
  h.fake.add_user("bob", 8002);
  // With the page unreadable, the id 8002 has to come from the room API.
  h.fake.set_html_blocked(true);
  h.start("bob");
  ASSERT_TRUE(h.run_until_connected());
  EXPECT_EQ(h.count(LiveEventKind::connect), 1) << h.end_type();
  EXPECT_EQ(h.client->room_id(), "8002");
}

// Each failure arrives as the kind the receiver classifies, before any connect.
TEST(WebcastClient, FailuresCarryTheirKinds) {
  // The setup runs on a fresh harness before start(), so it can change the fake's answers as well
  // as the client's settings.
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    std::string type;
  };
  // The fake knows no users until one is added, which is why the unknown user needs no setup. The
  // signer rows all add a live user first, so that the lookup succeeds and the signer's answer
  // decides the result.
  const std::vector<Case> cases = {
      {"offline user", [](Harness& h) { h.fake.add_user("alice", 7001, 4); }, "UserOfflineError"},
      {"unknown user", [](Harness&) {}, "UserNotFoundError"},
      {"unknown user, page blocked", [](Harness& h) { h.fake.set_html_blocked(true); }, "UserNotFoundError"},
      {"signer rate limit",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         h.fake.set_sign_answer({429, R"({"message":"Too many connections started","limit_label":"minute"})",
                                 {{"Retry-After", "30"}}});
       },
       "SignatureRateLimitError"},
      {"signer plan required",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         h.fake.set_sign_answer({402, "{}", {}});
       },
       "PremiumEndpointError"},
      {"signer failure",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         h.fake.set_sign_answer({503, R"({"message":"API is not ready"})", {}});
       },
       "SignAPIError"},
      {"signer without cookies",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         fakes::FakeSignAnswer answer;
         // The rest of the answer keeps its defaults, so the missing cookie alone turns it into a
         // failure.
         answer.send_cookie = false;
         h.fake.set_sign_answer(answer);
       },
       "SignAPIError"},
      {"handshake refused",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         h.fake.refuse_handshake(415, "DEVICE_BLOCKED");
       },
       "WebcastBlocked200Error"},
      {"untrusted certificate",
       [](Harness& h) {
         h.fake.add_user("alice", 7001);
         // Without the fake's CA file nothing vouches for its certificate, so the connection fails
         // in TLS.
         h.settings.ca_file.clear();
       },
       "TlsFailed"},
      {"nothing listening",
       [](Harness& h) { h.settings.web_base = h.settings.sign_base = "https://127.0.0.1:9"; },
       "ConnectFailed"},
  };
  for (const auto& c : cases) {
    Harness h;
    c.setup(h);
    h.start("alice");
    ASSERT_TRUE(h.run_until_ended()) << c.name;
    EXPECT_EQ(h.end_type(), c.type) << c.name;
    // A failure on the way to the room must not be preceded by a connect event.
    EXPECT_EQ(h.count(LiveEventKind::connect), 0) << c.name;
  }
}

TEST(WebcastClient, ConnectionEndsNormallyOrAsALossAfterConnecting) {
  struct Case {
    const char* name;
    std::function<void(FakeTikTok&)> end;
    std::string type;
  };
  // 1000 is WebSocket's code for a normal closure and gives no failure. Another code gives
  // ConnectionClosed, and a connection that drops without a close gives ConnectionLost.
  const std::vector<Case> cases = {
      {"normal close", [](FakeTikTok& f) { f.close_push(1000); }, ""},
      {"close with an error code", [](FakeTikTok& f) { f.close_push(4001); }, "ConnectionClosed"},
      {"dropped mid-stream", [](FakeTikTok& f) { f.drop_push(); }, "ConnectionLost"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.fake.add_user("alice", 7001);
    h.start("alice");
    ASSERT_TRUE(h.run_until_connected()) << c.name;
    // The enter frame and one delivered like show that the stream works in both directions, so the
    // end that follows hits an established session.
    ASSERT_TRUE(h.wait_frame("im_enter_room")) << c.name;
    h.fake.push_messages({FakeTikTok::like(1, 2, 3, 3)});
    ASSERT_TRUE(h.run_until([&] { return h.count(LiveEventKind::like) == 1; })) << c.name;
    c.end(h.fake);
    ASSERT_TRUE(h.run_until_ended()) << c.name;
    EXPECT_EQ(h.end_type(), c.type) << c.name;
  }
}

TEST(WebcastClient, CancelAndReleaseAreBoundedInEveryPhase) {
  for (bool connected : {false, true}) {
    Harness h;
    h.fake.add_user("alice", 7001);
    h.start("alice");
    if (connected) {
      ASSERT_TRUE(h.run_until_connected());
    }
    // In the first pass the loop has not turned since start(), so the cancel comes before any of
    // its handlers has run. In the second it meets an open session.
    h.client->cancel();
    ASSERT_TRUE(h.run_until_ended());
    EXPECT_EQ(h.end_type(), "Cancelled");

    bool disconnected = false, closed = false;
    // Both callbacks must come although the client has already ended, and in the first pass
    // without its ever having connected.
    h.client->disconnect([&] { disconnected = true; });
    h.client->close_session([&] { closed = true; });
    EXPECT_TRUE(h.run_until([&] { return disconnected && closed; }, 3s)) << connected;
    // Drops the harness's reference while the loop lives on. The extra 100 ms give leftover
    // handlers the chance to run, and the end must still have been reported once.
    h.client.reset();  // no callback may reach the loop afterwards
    h.run_until([] { return false; }, 100ms);
    EXPECT_EQ(h.ended_calls, 1);
  }
}

}  // namespace
}  // namespace fragtide::webcast
