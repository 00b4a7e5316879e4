// TikFinityReceiver: frame handling, and the worker against a real in-process relay (events
// handed over once, backoff, selection changes, disabled reception, start/stop counting).
#include "receivers/tikfinity.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/fake_relay.hpp"
#include "receiver_fixture.hpp"
#include "receivers/relay_event.hpp"

namespace fragtide::receivers {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRelay;
using testing::eventually;
using testing::FakeApply;
using testing::FakeSettings;
using testing::FakeSink;
using testing::not_applied;

// Tests derive other selections from this one: a false second value switches reception off, and a
// changed third value makes a selection that compares unequal even when the rest stays the same.
const Selection kSelected{7, true, 1, ""};
// Expected as `last_error` when apply answers "unidentifiable" or "invalid payload". Other
// refusals, such as "duplicate", leave the error text empty.
const std::string kUncountable = "識別ID・個数・ギフト種別を確認できないため集計しませんでした";

// `data` takes any Json value, not just an object, so the same helper also builds the malformed
// frames whose data is a text.
std::string frame(const std::string& event, const Json& data) {
  return Json{{"event", event}, {"data", data}}.dump();
}

// Entry `failures - 1` belongs to that many failures in a row: the sixth would give 1 * 2^5 = 32
// and is cut to the cap of 30. Exact comparison of doubles works because whole powers of two have
// no rounding error.
TEST(TikFinityBackoff, DoublesFromTheBaseUpToTheCapWithoutJitter) {
  const std::vector<double> expected{1, 2, 4, 8, 16, 30, 30, 30};
  for (int failures = 1; failures <= 8; ++failures) {
    EXPECT_EQ(tikfinity_backoff(failures, 1, 30), expected[failures - 1]) << failures;
  }
  // The cap of 1000 lies well above 256, so this result can come from the limit on the exponent
  // alone, not from the cap.
  EXPECT_EQ(tikfinity_backoff(50, 1, 1000), 256);  // the exponent stops growing at 8
}

TEST(TikFinityOptions, AskForTheRelayConnectionSettings) {
  const auto o = tikfinity_ws_options();
  EXPECT_EQ(o.open_timeout, 2s);
  EXPECT_EQ(o.close_timeout, 1s);
  EXPECT_EQ(o.ping_interval, 20s);
  EXPECT_EQ(o.pong_timeout, 20s);
  EXPECT_EQ(o.max_message, 1048576u);
  EXPECT_EQ(o.max_queue, 64u);
  EXPECT_EQ(TikFinityOptions{}.url, "ws://127.0.0.1:21213/");
}

// One frame through `handle` on a fresh receiver; the worker is not started.
struct FrameCase {
  // `state` and `last_error` are what the snapshot shows after the one frame. As no worker runs,
  // "disconnected" with an empty error means that `handle` left the status untouched. `received`
  // doubles as the expected number of apply calls.
  const char* name;
  std::string raw;
  std::function<Json()> answer;  // what apply returns (or throws); unused when not reached
  int received, applied, rejected;
  const char* state;
  std::string last_error;  // "*" = any non-empty text
};

TEST(TikFinityFrames, EachFrameIsCountedAndReportedAsItShouldBe) {
  const auto applied = [] { return Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}}; };
  // Three outcomes are told apart. A gift, like or follow with an object as data goes to apply and
  // counts as received; an apply that throws, or answers "unidentifiable" or "invalid payload",
  // also makes it rejected. Frames that are not a JSON object, have bad data or nest too deeply
  // are rejected without being received. A chat, or an event that is not a text, changes no
  // counter and no state. The last case is valid JSON, so it needs a depth limit rather than a
  // syntax error to be refused.
  const std::vector<FrameCase> cases = {
      {"applied like", frame("like", {{"likeCount", 3}, {"msgId", "1"}}), applied, 1, 1, 0, "connected", ""},
      {"duplicate gift", frame("gift", {{"giftId", 5655}}), [] { return not_applied("duplicate"); }, 1, 0, 0, "connected", ""},
      {"below threshold", frame("like", {{"likeCount", 1}}), [] { return not_applied("below threshold"); }, 1, 0, 0, "connected", ""},
      {"unidentifiable", frame("follow", Json::object()), [] { return not_applied("unidentifiable"); }, 1, 0, 1, "error", kUncountable},
      {"invalid payload", frame("gift", Json::object()), [] { return not_applied("invalid payload"); }, 1, 0, 1, "error", kUncountable},
      {"apply fails", frame("gift", {{"giftId", 1}}), []() -> Json { throw std::runtime_error("database is locked"); }, 1, 0, 1, "error", "database is locked"},
      {"chat is ignored", frame("chat", {{"comment", "hi"}}), applied, 0, 0, 0, "disconnected", ""},
      {"event not a text", R"({"event": 1, "data": {}})", applied, 0, 0, 0, "disconnected", ""},
      {"not JSON", "{not json", applied, 0, 0, 1, "error", "*"},
      {"JSON array", "[1, 2]", applied, 0, 0, 1, "error", "イベントはJSONオブジェクトである必要があります"},
      {"data is a text", frame("gift", "5655"), applied, 0, 0, 1, "error", "イベントのdataが不正です"},
      {"data missing", R"({"event": "like"})", applied, 0, 0, 1, "error", "イベントのdataが不正です"},
      {"deeply nested", std::string(100000, '['), applied, 0, 0, 1, "error", "*"},
      {"deep but well-formed", R"({"event": "gift", "data": {"giftId": )" + std::string(65000, '[') + std::string(65000, ']') + "}}",
       applied, 0, 0, 1, "error", "JSON nests deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings, apply, sink and receiver are built anew for each case, so the counters start at
    // zero and one frame cannot influence the next.
    FakeSettings settings(kSelected);
    FakeApply apply;
    // Capturing `c` by reference works because it refers to an element of `cases`, which outlives
    // the receiver of this iteration.
    apply.answer([&c](const testing::ApplyCall&) { return c.answer(); });
    FakeSink sink(settings, apply);
    TikFinityReceiver receiver(sink);
    receiver.handle(c.raw, kSelected);
    const Json s = receiver.snapshot();
    EXPECT_EQ(s["received"], c.received);
    EXPECT_EQ(s["applied"], c.applied);
    EXPECT_EQ(s["rejected"], c.rejected);
    EXPECT_EQ(s["state"], c.state);
    if (c.last_error == "*") {
      EXPECT_FALSE(s["last_error"].get<std::string>().empty());
      // The error text is limited in length: 200 characters of at most four UTF-8 bytes give 800
      // bytes. This matters for the 100000-bracket frame, whose parse error must not carry the
      // whole input into the status.
      EXPECT_LE(s["last_error"].get<std::string>().size(), 200u * 4);
    } else {
      EXPECT_EQ(s["last_error"], c.last_error);
    }
    // A frame counts as received exactly when it was handed to apply, even if apply then throws.
    // Frames refused earlier must not reach apply at all.
    EXPECT_EQ(apply.count(), static_cast<std::size_t>(c.received));
  }
}

TEST(TikFinityFrames, SnapshotHasTheStatusMembersInOrderAndTheLabel) {
  FakeSettings settings(std::nullopt);
  FakeApply apply;
  FakeSink sink(settings, apply);
  TikFinityReceiver receiver(sink);
  const Json s = receiver.snapshot();
  std::vector<std::string> keys;
  // The keys are compared in iteration order, and that order is not alphabetical: with sorted keys
  // `applied` would come first and this test would fail. Json therefore has to keep insertion
  // order.
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "last_error", "retry_in", "received", "applied", "rejected", "label"}));
  EXPECT_EQ(s["label"], "未接続");
}

// The worker against a relay; fast backoff so that no test waits for seconds.
class TikFinityRelay : public ::testing::Test {
 protected:
  // Builds the receiver but does not start it, so a test can still prepare settings and answers.
  // It has to run before `status()`, which dereferences `receiver`, and before any connection
  // attempt, as the connector reads the receiver's state through the same pointer.
  TikFinityReceiver& make(double retry_base = 0.05, double retry_max = 1.5) {
    TikFinityOptions options;
    options.url = relay.url();
    options.retry_base = retry_base;
    options.retry_max = retry_max;
    // Wraps the real connect and notes time and state before it, so refused attempts are recorded
    // as well. The inner block releases the mutex before connecting; otherwise `attempt_count()`
    // would block for as long as a connection takes to open.
    options.connector = [this](const std::string& url, const net::WsOptions& ws) {
      {
        std::lock_guard lock(attempts_mutex);
        attempts.push_back({std::chrono::steady_clock::now(), receiver->snapshot()["state"].get<std::string>()});
      }
      return net::WsConnection::connect(url, ws);
    };
    receiver = std::make_unique<TikFinityReceiver>(sink, options);
    return *receiver;
  }
  Json status() const { return receiver->snapshot(); }
  // The connector appends to `attempts` while the receiver's worker runs, so the test thread may
  // read the vector only under the mutex.
  std::size_t attempt_count() {
    std::lock_guard lock(attempts_mutex);
    return attempts.size();
  }

  struct Attempt {
    std::chrono::steady_clock::time_point at;
    std::string state;  // the receiver's state when it opened the connection
  };
  FakeRelay relay;
  FakeSettings settings{kSelected};
  FakeApply apply;
  FakeSink sink{settings, apply};
  std::mutex attempts_mutex;
  std::vector<Attempt> attempts;
  // Declared last and therefore destroyed first, while the relay, the sink and the attempt list
  // that the connector and the worker use still exist.
  std::unique_ptr<TikFinityReceiver> receiver;
};

TEST_F(TikFinityRelay, HandsEveryAcceptedEventToTheSinkOnceInOrderAsTheRelaySentIt) {
  auto& r = make();
  // The "busy" event fails with an ordinary exception. It is counted as rejected and not offered
  // again, unlike a `LocalStoreFailure`, which makes the receiver keep the frame and retry it.
  apply.answer([](const testing::ApplyCall& call) -> Json {
    if (call.event.message_id == "busy") throw std::runtime_error("database is locked");
    return Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
  });
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  // The relay can report the accepted connection before the receiver has set its own state, so
  // both sides are waited for.
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));

  const Json streak1 = {{"giftId", 5655}, {"groupId", "g1"}, {"repeatCount", 1}, {"repeatEnd", false}, {"msgId", "m1"}};
  const Json streak2 = {{"giftId", 5655}, {"groupId", "g1"}, {"repeatCount", 2}, {"repeatEnd", true}, {"msgId", "m2"}};
  const Json like = {{"user", {{"uniqueId", "alice"}, {"nickname", "A"}}}, {"likeCount", 15}, {"msgId", "m3"}, {"extra", {1, 2}}};
  const Json follow = {{"uniqueId", "bob"}, {"msgId", "m4"}};
  // Of these nine frames five reach apply: both streak gifts, the like, the "busy" gift and the
  // follow. Four are rejected: the broken text, the array, the gift whose data is a text, and
  // "busy", which therefore counts on both sides. The chat counts nowhere.
  relay.send_all({frame("gift", streak1), "{broken", frame("chat", {{"comment", "hello"}}), frame("gift", streak2),
                  "[\"gift\"]", frame("like", like), frame("gift", "not an object"),
                  frame("gift", {{"msgId", "busy"}}), frame("follow", follow)});

  ASSERT_TRUE(eventually([&] { return status()["received"] == 5 && status()["rejected"] == 4; }));
  const auto calls = apply.calls();
  ASSERT_EQ(calls.size(), 5u);
  const std::vector<std::pair<std::string, Json>> expected = {
      {"gift", streak1}, {"gift", streak2}, {"like", like}, {"gift", {{"msgId", "busy"}}}, {"follow", follow}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].selection, kSelected);
    // The expected event comes from the same reader applied to the original data, so a member lost
    // or altered on the way through the socket shows up here. The fixed values checked after the
    // loop pin down what the reader itself must deliver.
    EXPECT_EQ(calls[i].event, read_relay_event(expected[i].first, expected[i].second)) << i;
  }
  EXPECT_EQ(calls[1].event.gift_count, 2);
  EXPECT_TRUE(calls[1].event.repeat_end);
  EXPECT_EQ(calls[2].event.like_count, 15);
  EXPECT_EQ(calls[2].event.viewer, "alice");
  EXPECT_EQ(calls[4].event.kind, EventKind::follow);
  const Json s = status();
  EXPECT_EQ(s["applied"], 4);
  EXPECT_EQ(s["state"], "connected");  // the last frame was good again
  EXPECT_EQ(s["last_error"], "");
  EXPECT_EQ(relay.accepted(), 1);      // bad frames never cost the connection
  EXPECT_EQ(relay.frames_from_clients(), 0);
  r.stop();
}

TEST_F(TikFinityRelay, BacksOffWhileTheRelayIsDownAndNeverGivesUp) {
  relay.refuse(true);
  auto& r = make(0.05, 1.5);
  r.start();
  ASSERT_TRUE(eventually([&] { return attempt_count() >= 8; }, 15000ms));
  r.stop();

  // The base of 0.05 doubles per failure; the sixth delay would be 1.6 and is cut to 1.5.
  // `delays[i - 1]` is the wait between attempts `i - 1` and `i`, so attempt 5 should follow
  // attempt 4 after 0.8 s.
  const std::vector<double> delays{0.05, 0.1, 0.2, 0.4, 0.8, 1.5, 1.5};
  std::lock_guard lock(attempts_mutex);
  EXPECT_EQ(attempts[0].state, "connecting");
  for (std::size_t i = 1; i < 8; ++i) {
    EXPECT_EQ(attempts[i].state, "reconnecting");
    // A gap also contains the refused connect and the scheduling of the thread. It may therefore
    // exceed the delay by up to a second but fall short of it by no more than 5 percent.
    const std::chrono::duration<double> gap = attempts[i].at - attempts[i - 1].at;
    EXPECT_GE(gap.count(), delays[i - 1] * 0.95) << "attempt " << i;
    EXPECT_LT(gap.count(), delays[i - 1] + 1.0) << "attempt " << i;
  }
}

TEST_F(TikFinityRelay, ReportsTheWaitAndTheFailureWhileReconnecting) {
  relay.refuse(true);
  auto& r = make(10, 100);
  r.start();
  // With a base of 10 seconds the receiver is still in its first wait when the snapshot is read,
  // so state, label and error belong to the same failure. Equality with 10 holds because this
  // backoff has no jitter.
  ASSERT_TRUE(eventually([&] { return status()["retry_in"] == 10; }));
  const Json s = status();
  EXPECT_EQ(s["state"], "reconnecting");
  EXPECT_EQ(s["label"], "再接続中");
  EXPECT_EQ(s["last_error"], "TikFinityへの接続が切れました（ConnectionRefused）");

  // `changed` ends the 10-second wait at once; the failure count goes on.
  // (Generous limits: each wait ends as soon as its condition holds, and a busy machine can
  // take seconds to schedule the receiver thread.)
  r.changed();
  ASSERT_TRUE(eventually([&] { return status()["retry_in"] == 20; }, 9000ms));
  relay.refuse(false);
  r.changed();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }, 9000ms));
  EXPECT_EQ(status()["retry_in"], 0);
  EXPECT_EQ(status()["last_error"], "");
  r.stop();
  EXPECT_EQ(status()["state"], "disconnected");
}

// `changed` without a new selection forces a reconnect. That the second connection arrives within
// 3 seconds shows that the 30-second wait was skipped, although the closed session still counted
// as a failure.
TEST_F(TikFinityRelay, ChangedWithTheSameSelectionReconnectsAtOnceAndCountsOneFailure) {
  auto& r = make(30, 30);  // a counted failure would otherwise wait 30 s
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  r.changed();
  ASSERT_TRUE(relay.wait_accepted(2, 3000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  EXPECT_EQ(attempt_count(), 2u);
  std::lock_guard lock(attempts_mutex);
  EXPECT_EQ(attempts[1].state, "reconnecting");  // the close counted as a failure
}

TEST_F(TikFinityRelay, ARelayDroppingConnectionsKeepsRaisingTheDelay) {
  auto& r = make(0.05, 0.4);
  r.start();
  // `wait_accepted` takes the total number of connections so far, so each round drops a new one.
  // No message arrives in between, and a successful connection alone must not reset the failure
  // count: the waits grow 0.05, 0.1, 0.2, 0.4.
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(relay.wait_accepted(n, 5000ms));
    relay.drop();
  }
  ASSERT_TRUE(eventually([&] { return status()["retry_in"] == 0.4; }));
  EXPECT_EQ(status()["last_error"], "TikFinityへの接続が切れました（ConnectionLost）");
  // A received message resets the count: after one frame the next drop waits the base again.
  ASSERT_TRUE(relay.wait_accepted(5, 5000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  relay.send(frame("like", {{"likeCount", 1}}));
  // The frame has to be processed before the drop. If the connection broke first, the failure
  // count would not have been reset and the next wait would be 0.4 again.
  ASSERT_TRUE(eventually([&] { return status()["received"] == 1; }));
  relay.drop();
  ASSERT_TRUE(eventually([&] { return status()["retry_in"] == 0.05; }));
}

TEST_F(TikFinityRelay, ANewSelectionFencesOffTheOldOne) {
  auto& r = make(30, 30);
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  relay.send(frame("like", {{"msgId", "before"}, {"likeCount", 1}}));
  ASSERT_TRUE(eventually([&] { return apply.count() == 1; }));

  const Selection next{7, true, 2, ""};
  // The new selection is stored before `changed` wakes the worker. In the reverse order the worker
  // could read the old selection again and treat the call as a plain reconnect.
  settings.set(next);
  r.changed();
  ASSERT_TRUE(relay.wait_accepted(2, 3000ms));  // no 30-second wait: nothing was counted
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  relay.send(frame("like", {{"msgId", "after"}, {"likeCount", 1}}));
  ASSERT_TRUE(eventually([&] { return apply.count() == 2; }));

  const auto calls = apply.calls();
  EXPECT_EQ(calls[0].selection, kSelected);
  EXPECT_EQ(calls[1].selection, next);
  EXPECT_EQ(calls[1].event.message_id, "after");
  EXPECT_EQ(status()["last_error"], "");
  std::lock_guard lock(attempts_mutex);
  // "connecting" instead of "reconnecting" shows that replacing the selection starts afresh,
  // whereas `changed` with an unchanged selection counts a failure.
  EXPECT_EQ(attempts[1].state, "connecting");
}

TEST_F(TikFinityRelay, DisabledReceptionClosesTheSocketWithoutCountingAFailure) {
  auto& r = make(30, 30);
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));

  settings.set(Selection{7, false, 2, ""});
  // Without `changed` the selection check of the receive loop notices within about 0.25 s.
  ASSERT_TRUE(eventually([&] { return status()["state"] == "disconnected"; }, 2000ms));
  ASSERT_TRUE(eventually([&] { return relay.open_sessions() == 0; }, 2000ms));
  EXPECT_EQ(status()["last_error"], "");
  EXPECT_EQ(status()["retry_in"], 0);

  settings.set(Selection{7, true, 3, ""});
  r.changed();
  ASSERT_TRUE(relay.wait_accepted(2, 3000ms));
  std::lock_guard lock(attempts_mutex);
  EXPECT_EQ(attempts[1].state, "connecting");
}

TEST_F(TikFinityRelay, NoSelectionMeansNoConnection) {
  settings.set(std::nullopt);
  auto& r = make();
  r.start();
  // There is no event to wait for when nothing should happen, so the test gives the worker a fixed
  // time in which a wrong attempt would show up.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(attempt_count(), 0u);
  EXPECT_EQ(status()["state"], "disconnected");
  r.stop();
}

TEST_F(TikFinityRelay, AnUnreadableSelectionKeepsTheSocketAndEveryFrameItHolds) {
  auto& r = make();
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  settings.set_failing(true);
  ASSERT_TRUE(eventually([&] { return status()["state"] == "error"; }));
  EXPECT_EQ(status()["last_error"], "受信設定を読み込めません。再試行します。");
  // Both frames are sent while the selection cannot be read. They are not sent again after
  // recovery, so their later arrival in apply proves that they stayed queued on the open
  // connection.
  relay.send_all({frame("like", {{"msgId", "a"}}), frame("like", {{"msgId", "b"}})});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(apply.calls().empty());  // nothing is taken in while the selection is unknown
  settings.set_failing(false);
  ASSERT_TRUE(eventually([&] { return apply.calls().size() == 2; }));
  EXPECT_EQ(apply.calls()[0].event.message_id, "a");
  EXPECT_EQ(apply.calls()[1].event.message_id, "b");
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  EXPECT_EQ(status()["last_error"], "");
  EXPECT_EQ(relay.accepted(), 1);  // the same connection throughout
  r.stop();
}

TEST_F(TikFinityRelay, AFrameTheStoreCannotTakeIsKeptAndAppliedInOrder) {
  auto& r = make();
  std::atomic<int> refusals{3};
  apply.answer([&](const testing::ApplyCall&) -> Json {
    // `fetch_sub` returns the value before the subtraction: the first three calls see 3, 2 and 1
    // and throw, the fourth sees 0 and applies. Later calls see negative values and apply as well.
    if (refusals.fetch_sub(1) > 0) throw LocalStoreFailure("unable to open database file");
    return Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
  });
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  relay.send_all({frame("like", {{"msgId", "a"}}), frame("like", {{"msgId", "b"}})});
  ASSERT_TRUE(eventually([&] { return status()["applied"] == 2; }));
  const auto calls = apply.calls();
  ASSERT_EQ(calls.size(), 5u);  // "a" three times refused, then "a" and "b"
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(calls[i].event.message_id, "a") << i;
  EXPECT_EQ(calls[4].event.message_id, "b");
  const Json s = status();
  // Five apply calls but two received frames: repeated tries of a kept frame are not counted
  // again, and the refusals are not counted as rejections.
  EXPECT_EQ(s["received"], 2);
  EXPECT_EQ(s["rejected"], 0);
  EXPECT_EQ(s["state"], "connected");
  r.stop();
}

TEST_F(TikFinityRelay, TwoStartsNeedTwoStops) {
  auto& r = make();
  r.start();
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  r.stop();
  EXPECT_FALSE(r.stopping());
  // The pause gives a worker that had wrongly ended on the first stop time to close its socket, so
  // the open session checked next means something.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(relay.open_sessions(), 1);
  EXPECT_EQ(status()["state"], "connected");
  r.stop();
  EXPECT_TRUE(r.stopping());
  EXPECT_EQ(status()["state"], "disconnected");
  ASSERT_TRUE(eventually([&] { return relay.open_sessions() == 0; }));
  r.stop();  // an extra stop is harmless
  // If the extra stop had taken the start count below zero, this single start would not be enough
  // to run the worker again.
  r.start();  // and the receiver can run again
  ASSERT_TRUE(relay.wait_accepted(2, 5000ms));
  r.stop();
}

TEST_F(TikFinityRelay, StopEndsInTimeWhileTheRelayHangs) {
  for (auto mode : {FakeRelay::Mode::hang_handshake, FakeRelay::Mode::silent}) {
    // Each mode gets a relay of its own, declared before the receiver so that it outlives it. The
    // fixture's `make` is not used because it points at the fixture's relay, which answers
    // normally.
    FakeRelay hanging;
    hanging.set_mode(mode);
    TikFinityOptions options;
    options.url = hanging.url();
    TikFinityReceiver r(sink, options);
    r.start();
    std::this_thread::sleep_for(300ms);  // in the handshake, or connected to a peer that never answers
    // The opening timeout of 2 s and the closing timeout of 1 s both fit within the 5 s that
    // `stop` allows, so neither kind of hang may use up the limit.
    EXPECT_NO_THROW(r.stop());           // throws after 5 s
    EXPECT_EQ(r.snapshot()["state"], "disconnected");
  }
}

TEST_F(TikFinityRelay, ASlowApplyDoesNotStallStop) {
  std::atomic<bool> in_apply{false};
  auto& r = make();
  apply.answer([&](const testing::ApplyCall&) {
    in_apply = true;
    std::this_thread::sleep_for(500ms);  // e.g. waiting for the process-wide lock
    return not_applied("stopping");
  });
  r.start();
  ASSERT_TRUE(relay.wait_accepted(1, 5000ms));
  relay.send(frame("gift", {{"giftId", 1}}));
  // Waiting for the flag makes sure that `stop` is called while apply is running, not before the
  // frame has arrived.
  ASSERT_TRUE(eventually([&] { return in_apply.load(); }));
  EXPECT_NO_THROW(r.stop());
  EXPECT_EQ(status()["received"], 1);
}

}  // namespace
}  // namespace fragtide::receivers
