// TikTokDirectReceiver driven through an in-process fake client: connection and live states,
// events before and after a selection change, each failure kind and its wait, stopping.
#include "receivers/tiktok_direct.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

#include "fakes/fake_live_client.hpp"
#include "receiver_fixture.hpp"

namespace fragtide::receivers {
namespace {

using namespace std::chrono_literals;
using fakes::FakeLiveClient;
using fakes::FakeLiveClientFactory;
using testing::eventually;
using testing::FakeApply;
using testing::FakeSettings;
using testing::FakeSink;
using testing::not_applied;

// The fourth value is the id for which the receiver asks the factory for a client; the tests of
// changed selections keep it and vary the other values.
const Selection kDirect{7, true, 1, "creator.one"};
const std::string kEventRejected = "イベントの識別情報・ギフト情報を確認できないため集計しませんでした。";

// Apart from `msg_id` all gifts are alike, so a test can recognise an event, and choose the answer
// of apply, by its message id alone.
LiveEvent gift_event(std::int64_t msg_id) {
  LiveEvent e;
  e.msg_id = msg_id;
  e.user = {42, "Alice", "alice"};
  e.gift_id = 5655;
  e.gift = LiveGift{5655, "Rose", 1};
  e.repeat_count = 1;
  e.repeat_end = 1;
  return e;
}

class DirectReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    DirectOptions options;
    options.client_factory = clients.factory();
    receiver = std::make_unique<TikTokDirectReceiver>(sink, options);
  }
  // Stops the worker while the factory, the sink and the settings still exist. Tests that have
  // already stopped the receiver may reach this too, so an extra `stop` must not throw.
  void TearDown() override {
    if (receiver) {
      EXPECT_NO_THROW(receiver->stop());
    }
  }
  Json status() const { return receiver->snapshot(); }
  // Starts the receiver and returns the first client once the receiver started it.
  std::shared_ptr<FakeLiveClient> start_and_connect(const std::string& room = "100") {
    // Fatal gtest assertions need a function returning void, so a timeout is reported as a null
    // pointer, which the callers check with `ASSERT_TRUE`. Waiting for "connected" ensures that
    // events emitted by the caller fall into an established session.
    receiver->start();
    auto client = clients.wait_client(0, 5000ms);
    if (!client) return nullptr;
    client->connect(room);
    if (!eventually([&] { return status()["state"] == "connected"; })) return nullptr;
    return client;
  }

  FakeSettings settings{kDirect};
  FakeApply apply;
  FakeSink sink{settings, apply};
  FakeLiveClientFactory clients;
  std::unique_ptr<TikTokDirectReceiver> receiver;
};

TEST_F(DirectReceiver, ConnectsForTheSelectedIdAndFollowsTheLiveState) {
  EXPECT_EQ(status()["state"], "disconnected");
  EXPECT_EQ(status()["source"], "tiktoklive");
  receiver->start();
  auto client = clients.wait_client(0, 5000ms);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->unique_id(), "creator.one");
  const auto options = client->start_options();
  EXPECT_FALSE(options.process_initial_data);
  EXPECT_FALSE(options.fetch_gift_info);
  EXPECT_TRUE(options.fetch_live_check);
  // The client has been started but has not reported a connection yet, so the state must stay at
  // "connecting" until `connect` is called on the fake.
  EXPECT_EQ(status()["state"], "connecting");
  EXPECT_EQ(status()["label"], "接続処理中");

  client->connect("7123456789");
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  Json s = status();
  EXPECT_EQ(s["live_state"], "live");
  EXPECT_EQ(s["live_label"], "配信中");
  EXPECT_EQ(s["room_id"], "7123456789");

  // Pause, resume and end of the LIVE change `live_state` alone. The connection state is a
  // separate value and changes when the client itself ends.
  const std::pair<LiveEventKind, const char*> steps[] = {{LiveEventKind::live_pause, "paused"},
                                                           {LiveEventKind::live_unpause, "live"},
                                                           {LiveEventKind::live_end, "offline"}};
  for (const auto& [kind, live_state] : steps) {
    client->emit(kind);
    ASSERT_TRUE(eventually([&] { return status()["live_state"] == live_state; })) << live_state;
    EXPECT_EQ(status()["state"], "connected");  // the session goes on until the client ends it
  }
  EXPECT_EQ(status()["live_label"], "未配信");

  // The client ends the connection after the LIVE ended: a plain reconnect after retry_base.
  client->end();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "reconnecting"; }));
  s = status();
  EXPECT_EQ(s["last_error"], "接続が終了しました。再接続します。");
  // The wait is the base of 5 seconds plus an allowance of up to a tenth, hence a range instead of
  // one exact value.
  EXPECT_GE(s["retry_in"].get<double>(), 5.0);
  EXPECT_LE(s["retry_in"].get<double>(), 5.5);
  EXPECT_EQ(s["live_state"], "unknown");
  EXPECT_TRUE(client->released());

  // `changed` ends the wait; the second session end counts as the second failure.
  receiver->changed();
  auto second = clients.wait_client(1, 5000ms);
  ASSERT_TRUE(second);
  // This session ends without having connected. As the second failure in a row it doubles the base
  // to 10 seconds, with up to one more second on top; the earlier call of `changed` must not have
  // reset the count.
  second->end();
  ASSERT_TRUE(eventually([&] { return status()["retry_in"].get<double>() >= 10.0; }));
  EXPECT_LE(status()["retry_in"].get<double>(), 11.0);

  std::vector<std::string> keys;
  // The snapshot is kept in a named variable because `items()` refers to the Json it is called on;
  // a temporary could be gone before the loop reads it.
  const Json final_status = status();
  for (const auto& [k, v] : final_status.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "live_state", "last_error", "retry_in", "received", "applied",
                                            "rejected", "room_id", "source", "last_event", "label", "live_label"}));
}

TEST_F(DirectReceiver, MapsEventsAppliesThemWithTheWholeSelectionAndCountsResults) {
  // The numeric `msg_id` arrives as text in `message_id`. Event 1 is applied, 2 is a duplicate, 3
  // cannot be identified and 4 makes apply throw, so one session covers four kinds of result.
  apply.answer([](const testing::ApplyCall& call) -> Json {
    const std::string id = call.event.message_id.value_or("");
    if (id == "2") return not_applied("duplicate");
    if (id == "3") return not_applied("unidentifiable");
    if (id == "4") throw std::runtime_error("database is locked");
    return Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
  });
  auto client = start_and_connect("100");
  ASSERT_TRUE(client);

  LiveEvent first = gift_event(1);
  first.group_id = 7;
  client->emit(LiveEventKind::gift, first);
  // `last_event` holds the most recent result and nothing older, so each one is awaited and
  // checked before the next event is emitted.
  ASSERT_TRUE(eventually([&] { return status()["applied"] == 1; }));
  Json last = status()["last_event"];
  EXPECT_EQ(last["kind"], "gift");
  EXPECT_EQ(last["gift_id"], "5655");
  EXPECT_EQ(last["name"], "Rose");
  EXPECT_EQ(last["applied"], true);
  EXPECT_EQ(last["reason"], "");
  EXPECT_EQ(last["field"], "target");
  EXPECT_EQ(last["delta"], 1);
  // A lower bound in seconds since the Unix epoch; it rules out a missing time and a clock that
  // counts from the start of the machine.
  EXPECT_GT(last["received_at"].get<double>(), 1.6e9);

  LiveEvent like;
  like.msg_id = 2;
  like.count = 3;
  client->emit(LiveEventKind::like, like);
  // A duplicate raises neither `applied` nor `rejected`, so the reason in the last event is what
  // the test waits for.
  ASSERT_TRUE(eventually([&] { return status()["last_event"]["reason"] == "duplicate"; }));
  EXPECT_EQ(status()["last_event"]["gift_id"], "");
  EXPECT_EQ(status()["last_event"]["delta"], 0);

  LiveEvent follow;
  follow.msg_id = 3;
  client->emit(LiveEventKind::follow, follow);
  client->emit(LiveEventKind::gift, gift_event(4));
  ASSERT_TRUE(eventually([&] { return status()["rejected"] == 2; }));
  const Json s = status();
  // The four received events split into one applied, one duplicate and two rejected, the
  // unidentifiable follow and the gift whose apply threw.
  EXPECT_EQ(s["received"], 4);
  EXPECT_EQ(s["applied"], 1);
  EXPECT_EQ(s["last_error"], kEventRejected);
  EXPECT_EQ(s["state"], "connected");  // bad events never end the session

  const auto calls = apply.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].selection, kDirect);  // the whole four-value selection
  EXPECT_EQ(calls[0].event.kind, EventKind::gift);
  // The key starts with the room id and ends with the event's `group_id` of 7, so the same group
  // number in another room gives a different streak.
  EXPECT_EQ(calls[0].event.group_id, "100:0:7");  // the streak group within the connected room
  EXPECT_EQ(calls[1].event.kind, EventKind::like);
  EXPECT_EQ(calls[1].event.like_count, 3);
  // Events are applied one at a time in the order they arrived.
  EXPECT_EQ(calls[2].event.kind, EventKind::follow);
  EXPECT_EQ(calls[3].event.kind, EventKind::gift);

  receiver->changed();  // clears the last event
  // Checked without waiting, so `changed` has to clear the last event before it returns rather
  // than leave that to the worker.
  EXPECT_TRUE(status()["last_event"].is_null());
}

TEST_F(DirectReceiver, EventsOfAnOldSelectionAreNotCounted) {
  auto client = start_and_connect();
  ASSERT_TRUE(client);
  client->emit(LiveEventKind::gift, gift_event(1));
  ASSERT_TRUE(eventually([&] { return status()["applied"] == 1; }));
  const Json first_result = status()["last_event"];

  // The next apply is held until the selection has changed.
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> waiting{0};
  // Apply blocks here until the gate opens, and `waiting` tells the test that the event has got
  // this far. The predicate on `gate_open` covers a notification sent before the wait begins, and
  // as the gate stays open, later calls pass straight through.
  apply.answer([&](const testing::ApplyCall&) -> Json {
    ++waiting;
    std::unique_lock lock(gate_mutex);
    gate_cv.wait(lock, [&] { return gate_open; });
    return Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
  });
  client->emit(LiveEventKind::gift, gift_event(2));
  ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
  const Selection next{7, true, 2, "creator.one"};
  // The selection changes while event 2 is still inside apply and before the gate opens. When
  // apply returns, the receiver must therefore find that the event's selection is no longer the
  // current one.
  settings.set(next);  // not yet announced through `changed`
  {
    std::lock_guard lock(gate_mutex);
    gate_open = true;
  }
  gate_cv.notify_all();

  // An event arriving now, before the session is cancelled, is dropped without being counted.
  client->emit(LiveEventKind::gift, gift_event(3));
  std::this_thread::sleep_for(200ms);
  const Json s = status();
  EXPECT_EQ(s["received"], 2);  // the held event was counted when it went to apply ...
  EXPECT_EQ(s["applied"], 1);   // ... but its late result was dropped
  EXPECT_EQ(s["last_event"], first_result);
  // Events 1 and 2 reached apply, event 3 did not. Events are thus checked against the stored
  // selection before apply, and results once more after it.
  EXPECT_EQ(apply.count(), 2u);

  receiver->changed();
  auto second = clients.wait_client(1, 5000ms);
  ASSERT_TRUE(second);
  EXPECT_TRUE(eventually([&] { return client->released(); }));
  EXPECT_TRUE(client->cancelled());
  second->connect("100");
  ASSERT_TRUE(eventually([&] { return status()["state"] == "connected"; }));
  EXPECT_EQ(status()["last_error"], "");
  second->emit(LiveEventKind::gift, gift_event(4));
  // Gift 1 of the old session and gift 4 of the new one add up to 2, so the counters carry over
  // when the selection changes.
  ASSERT_TRUE(eventually([&] { return status()["applied"] == 2; }));
  EXPECT_EQ(apply.calls().back().selection, next);
}

TEST_F(DirectReceiver, DisablingReceptionCancelsTheSessionAtOnceWithoutAFailure) {
  auto client = start_and_connect();
  ASSERT_TRUE(client);
  settings.set(Selection{7, false, 2, "creator.one"});
  receiver->changed();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "disconnected"; }, 2000ms));
  EXPECT_TRUE(client->cancelled());
  EXPECT_TRUE(eventually([&] { return client->released(); }));
  const Json s = status();
  EXPECT_EQ(s["live_state"], "unknown");
  EXPECT_EQ(s["retry_in"], 0);
  EXPECT_EQ(s["last_error"], "");
  // With reception off no second client may be made, and a retry would have shown up in `retry_in`
  // above.
  EXPECT_EQ(clients.made(), 1u);
}

TEST_F(DirectReceiver, AnUnreadableSelectionIsShownAndRetried) {
  settings.set_failing(true);
  receiver->start();
  ASSERT_TRUE(eventually([&] { return status()["state"] == "error"; }));
  EXPECT_EQ(status()["last_error"], "受信設定を読み込めません。再試行します。");
  settings.set_failing(false);
  // `changed` is not called here: the worker has to read the settings again by itself, and a first
  // client is made once that succeeds.
  ASSERT_TRUE(clients.wait_client(0, 3000ms));
}

TEST_F(DirectReceiver, TwoStartsNeedTwoStops) {
  auto client = start_and_connect();
  ASSERT_TRUE(client);
  receiver->start();
  receiver->stop();
  EXPECT_FALSE(receiver->stopping());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(status()["state"], "connected");
  EXPECT_FALSE(client->released());
  receiver->stop();
  EXPECT_TRUE(receiver->stopping());
  // Checked directly after `stop`, without waiting: the last stop may return only when the session
  // has let go of its client.
  EXPECT_TRUE(client->released());
  const Json s = status();
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_EQ(s["live_state"], "unknown");
}

TEST(DirectReceiverFailures, EachFailureKindShowsItsStateMessageAndWait) {
  struct Case {
    LiveFailure kind;
    const char* state;
    const char* live_state;
    // The ranges for 5, 30 and 60 seconds allow an addition of 0.5, 3 and 3 seconds on top of the
    // base. The two waits of 120 seconds have equal bounds and so must be exact.
    double low, high;
  };
  const Case cases[] = {
      {LiveFailure::user_offline, "offline", "offline", 30, 33},
      {LiveFailure::user_not_found, "error", "unknown", 120, 120},
      {LiveFailure::signature_rate_limit, "error", "unknown", 120, 120},
      {LiveFailure::webcast_blocked, "error", "unknown", 60, 63},
      {LiveFailure::other, "error", "unknown", 5, 5.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(live_failure_name(c.kind)));
    FakeSettings settings(kDirect);
    FakeApply apply;
    FakeSink sink(settings, apply);
    FakeLiveClientFactory clients;
    DirectOptions options;
    options.client_factory = clients.factory();
    TikTokDirectReceiver receiver(sink, options);
    receiver.start();
    auto client = clients.wait_client(0, 5000ms);
    ASSERT_TRUE(client);
    client->fail(c.kind, "ConnectTimeout");
    // `retry_in` is zero while a session runs, so a value other than zero shows that the failure
    // has been handled and the wait has begun.
    ASSERT_TRUE(eventually([&] { return receiver.snapshot()["retry_in"] != 0; }));
    const Json s = receiver.snapshot();
    // The expected text is taken from `error_status` for an equal error, so rewording a message
    // needs no change here. State, live state and wait are compared with fixed values instead.
    const ErrorStatus expected = error_status(std::make_exception_ptr(LiveClientError(c.kind, "", "ConnectTimeout")));
    EXPECT_EQ(s["state"], c.state);
    EXPECT_EQ(s["last_error"], expected.message);
    EXPECT_EQ(s["live_state"], c.live_state);
    EXPECT_GE(s["retry_in"].get<double>(), c.low);
    EXPECT_LE(s["retry_in"].get<double>(), c.high);
    EXPECT_TRUE(client->released());
    EXPECT_NO_THROW(receiver.stop());  // a long wait does not hold up stopping
  }
}

TEST(DirectReceiverFailures, AFailingFactoryOrNoClientIsRetriedLikeAnyOtherFailure) {
  FakeSettings settings(kDirect);
  FakeApply apply;
  FakeSink sink(settings, apply);
  DirectOptions options;
  std::atomic<int> calls{0};
  // The factory throws before any client exists. The failure has to be handled like one from a
  // running session, and the message shows the type name "LibraryVersionMismatch", not the detail
  // text "version".
  options.client_factory = [&](const std::string&) -> std::shared_ptr<LiveClient> {
    ++calls;
    throw LiveClientError(LiveFailure::other, "version", "LibraryVersionMismatch");
  };
  TikTokDirectReceiver receiver(sink, options);
  receiver.start();
  ASSERT_TRUE(eventually([&] { return receiver.snapshot()["retry_in"] != 0; }));
  EXPECT_EQ(receiver.snapshot()["last_error"], "TikTok接続を確認できません（LibraryVersionMismatch）。再試行します。");
  receiver.stop();

  // Default options hold no client factory. The receiver must report this as a failure named
  // "ClientUnavailable" and go on retrying instead of calling an empty function.
  TikTokDirectReceiver without_client(sink, DirectOptions{});
  without_client.start();
  ASSERT_TRUE(eventually([&] { return without_client.snapshot()["retry_in"] != 0; }));
  EXPECT_EQ(without_client.snapshot()["last_error"], "TikTok接続を確認できません（ClientUnavailable）。再試行します。");
  without_client.stop();
}

TEST(MakeClient, RefusesAnyOtherLibraryVersionAndNormalisesTheId) {
  std::string made_for;
  LiveClientOptions seen;
  // The factory function records what `make_client` passes on, so the test sees the id after
  // normalisation and the options that were chosen.
  LiveClientLibrary library{std::string(kLiveClientVersion), [&](const std::string& id, const LiveClientOptions& o) {
                              made_for = id;
                              seen = o;
                              return std::make_shared<FakeLiveClient>(id);
                            }};
  // The surrounding spaces and the leading @ are removed, so " @creator.one " reaches the library
  // as "creator.one".
  EXPECT_TRUE(make_client(" @creator.one ", library));
  EXPECT_EQ(made_for, "creator.one");
  EXPECT_EQ(seen.http_timeout, std::chrono::seconds(12));
  EXPECT_FALSE(seen.proxy_from_environment);

  library.version = "0.9.9";
  // A try block is used instead of `EXPECT_THROW` because the kind and type name of the error
  // matter too. `FAIL` leaves the test when nothing was thrown.
  try {
    make_client("creator.one", library);
    FAIL() << "another library version was accepted";
  } catch (const LiveClientError& e) {
    EXPECT_EQ(e.kind(), LiveFailure::other);
    EXPECT_EQ(e.type_name(), "LibraryVersionMismatch");
  }
}

}  // namespace
}  // namespace fragtide::receivers
