// ReceiverWorker: the state names and labels, the reconnect delay, the selection fence and the
// first step of a round, and the thread's lifecycle (name, counted users, interrupting, the stop
// bound, shutdown).
#include "receivers/receiver_worker.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "receiver_fixture.hpp"

namespace fragtide::receivers {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeApply;
using testing::FakeSettings;
using testing::FakeSink;

// Owner, enabled, generation and TikTok id, in that order; the fence test below changes them one
// at a time.
const Selection kSelected{7, true, 3, "creator.one"};

// The first object is the record a new worker starts with, and its key order is the order a
// snapshot shows. The second holds the value live_state returns to at each round and after a stop.
ReceiverWorkerOptions options(std::chrono::milliseconds stop_bound = 2000ms) {
  // The name has 23 characters, more than Linux keeps for a thread, so the lifecycle test can see
  // it cut. The text after the bound is what stop() throws when the thread outlasts it.
  return ReceiverWorkerOptions{"mirvo-worker-under-test", stop_bound, "test receiver did not stop",
                               Json{{"state", "disconnected"}, {"live_state", "unknown"}, {"last_error", ""},
                                    {"retry_in", 0}, {"received", 0}},
                               Json{{"live_state", "unknown"}}};
}

// The delay is base * 2^(failures - 1), with the exponent held at max_exponent and the result at
// max. Zero or negative failures count as the first.
TEST(ReceiverBackoff, DoublesPerFailureUntilTheExponentOrTheCapStopsIt) {
  struct Case {
    int failures;
    double base, max;
    int max_exponent;
    double expected;
  };
  // With base 1, the sixth failure gives 32, cut to 30, while failures 9 and 50 both stop at 2^8 =
  // 256. With base 5 and exponent 6, failures 7 and 8 both give 320. With base 0.05, the sixth
  // gives 1.6, cut to 1.5.
  const Case cases[] = {
      {1, 1, 30, 8, 1},      {2, 1, 30, 8, 2},       {5, 1, 30, 8, 16},   {6, 1, 30, 8, 30},
      {0, 1, 30, 8, 1},      {-3, 1, 30, 8, 1},      {9, 1, 1000, 8, 256}, {50, 1, 1000, 8, 256},
      {7, 5, 1000, 6, 320},  {8, 5, 1000, 6, 320},   {3, 0.05, 1.5, 8, 0.2}, {6, 0.05, 1.5, 8, 1.5},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(backoff_delay(c.failures, c.base, c.max, c.max_exponent), c.expected)
        << c.failures << " failures, exponent " << c.max_exponent;
  }
}

// A receiver whose body waits on a wake flag until it is stopping, recording its thread's name
// and how often it was woken. `hang` makes it ignore the stop flag until released.
class TestReceiver : public ReceiverWorker {
 public:
  TestReceiver(EventSink& sink, std::chrono::milliseconds stop_bound = 2000ms)
      : ReceiverWorker(sink, options(stop_bound)) {}
  // Releasing first lets a hanging body end, so shutdown() need not wait for it. The shutdown
  // belongs here and not in the base destructor, because the thread uses this class's members and
  // overrides, which are gone by then.
  ~TestReceiver() override {
    release.set();
    shutdown();
  }
  using ReceiverWorker::begin_round;
  using ReceiverWorker::count;
  using ReceiverWorker::is_current;
  using ReceiverWorker::shutdown;
  using ReceiverWorker::update;

  ThreadEvent release;
  // Read once in each run, after the connected state is shown; set it before start() to be sure
  // that run sees it.
  std::atomic<bool> hang{false};
  std::atomic<int> runs{0};
  std::atomic<int> interrupts{0};
  // Counts only waits ended by the event; a wait that times out is not a wake-up.
  std::atomic<int> wakeups{0};

  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  // Publishes the thread name before counting the run and the connected state after it, so a test
  // that needs that state must wait for the state, not for `runs`.
  void run() override {
    // Linux needs room for 16 bytes here, the ending zero included.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(mutex_);
      thread_name_ = name;
    }
    ++runs;
    update({{"state", ReceiverStatus::connected}, {"retry_in", 4}, {"live_state", "live"}});
    // The limit lets the thread end even if a test never releases it.
    if (hang) release.wait_for(30s);
    while (!stopping()) {
      if (wake_.wait_for(10s)) ++wakeups;
      // Cleared before the loop reads the stop flag again, so a stop flagged ahead of its wake-up
      // still ends the loop when that wake-up is cleared here.
      wake_.clear();
    }
  }
  // Reached from changed() as well as from a stop. Setting the event ends the body's wait at once
  // instead of after up to 10 seconds.
  void interrupt() override {
    ++interrupts;
    wake_.set();
  }

  ThreadEvent wake_;
  std::mutex mutex_;
  std::string thread_name_;
};

// The tests on this fixture never start the thread: they call update(), count() and begin_round()
// directly, so no other thread changes the record.
class WorkerRecord : public ::testing::Test {
 protected:
  FakeSettings settings{kSelected};
  FakeApply apply;
  FakeSink sink{settings, apply};
  // Declared last, so it is destroyed first, while the sink and the fakes it refers to still
  // exist.
  TestReceiver worker{sink};
};

TEST_F(WorkerRecord, EveryStateIsStoredByNameAndShownWithItsLabel) {
  const std::pair<const char*, const char*> labels[] = {
      {"disconnected", "未接続"}, {"connecting", "接続処理中"}, {"connected", "接続中"},
      {"reconnecting", "再接続中"}, {"offline", "未配信"},     {"error", "エラー"},
  };
  for (const auto& [name, label] : labels) {
    worker.update({{"state", name}});
    EXPECT_EQ(worker.snapshot()["label"], label) << name;
  }
  // A set, so two states sharing one name would leave fewer than six entries.
  std::set<std::string> names;
  for (auto status : {ReceiverStatus::disconnected, ReceiverStatus::connecting, ReceiverStatus::connected,
                      ReceiverStatus::reconnecting, ReceiverStatus::offline, ReceiverStatus::error}) {
    worker.update({{"state", status}});  // by name, never as a number
    const Json s = worker.snapshot();
    ASSERT_TRUE(s["state"].is_string());
    EXPECT_NE(s["label"], "") << s["state"];
    names.insert(s["state"].get<std::string>());
  }
  EXPECT_EQ(names.size(), 6u);
  worker.update({{"state", "live"}});  // a live state is no connection state
  EXPECT_EQ(worker.snapshot()["label"], "");
}

TEST_F(WorkerRecord, ASelectionIsCurrentOnlyWhileEveryValueIsTheSame) {
  EXPECT_TRUE(worker.is_current(kSelected));
  // Each case changes one value of kSelected, or removes the selection, so a comparison that skips
  // a field fails under that case's name.
  const std::pair<const char*, std::optional<Selection>> others[] = {
      {"newer generation", Selection{7, true, 4, "creator.one"}},
      {"disabled", Selection{7, false, 3, "creator.one"}},
      {"other owner", Selection{8, true, 3, "creator.one"}},
      {"other TikTok id", Selection{7, true, 3, "creator.two"}},
      {"no selection", std::nullopt},
  };
  for (const auto& [name, now] : others) {
    settings.set(now);
    EXPECT_FALSE(worker.is_current(kSelected)) << name;
  }
  // An unreadable selection throws instead of answering false, so a caller can tell "changed" from
  // "unknown".
  settings.set_failing(true);
  EXPECT_THROW(worker.is_current(kSelected), std::runtime_error);
}

TEST_F(WorkerRecord, EachRoundShowsWhatTheSelectionMeans) {
  // Leftovers of an earlier round: begin_round() must clear the delay and the live state.
  worker.update({{"state", ReceiverStatus::reconnecting}, {"retry_in", 12.5}, {"live_state", "live"}});
  int failures = 2;
  auto round = worker.begin_round(failures);
  ASSERT_TRUE(round.selection);
  EXPECT_EQ(*round.selection, kSelected);
  EXPECT_FALSE(round.failure);
  EXPECT_EQ(failures, 2);
  Json s = worker.snapshot();
  EXPECT_EQ(s["state"], "reconnecting");  // failures were counted
  EXPECT_EQ(s["retry_in"], 0);
  EXPECT_EQ(s["live_state"], "unknown");

  // With no failures counted, the same selection shows as connecting instead of reconnecting.
  failures = 0;
  worker.begin_round(failures);
  EXPECT_EQ(worker.snapshot()["label"], "接続処理中");

  // No selection and a disabled one must look the same: no selection returned, no failure, and the
  // caller's failure count back at 0.
  for (auto idle : {std::optional<Selection>{}, std::optional<Selection>{Selection{7, false, 4, ""}}}) {
    settings.set(idle);
    worker.update({{"state", ReceiverStatus::connected}, {"retry_in", 3}, {"live_state", "live"}});
    failures = 4;
    round = worker.begin_round(failures);
    EXPECT_FALSE(round.selection);
    EXPECT_FALSE(round.failure);
    EXPECT_EQ(failures, 0);
    s = worker.snapshot();
    EXPECT_EQ(s["state"], "disconnected");
    EXPECT_EQ(s["retry_in"], 0);
    EXPECT_EQ(s["live_state"], "unknown");
  }

  settings.set_failing(true);
  failures = 3;
  round = worker.begin_round(failures);
  EXPECT_FALSE(round.selection);
  ASSERT_TRUE(round.failure);
  EXPECT_EQ(failure_message(round.failure), "database is locked");
  EXPECT_EQ(failures, 3);  // an unreadable selection counts nothing
  s = worker.snapshot();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["label"], "エラー");
  EXPECT_EQ(s["last_error"], "受信設定を読み込めません。再試行します。");
}

TEST_F(WorkerRecord, CountsAndFieldsChangeTogetherAndTheSnapshotAddsTheLabelLast) {
  worker.count("received", {{"state", ReceiverStatus::error}, {"last_error", "bad"}});
  // A count without fields adds one and leaves the earlier last_error in place.
  worker.count("received");
  const Json s = worker.snapshot();
  EXPECT_EQ(s["received"], 2);
  EXPECT_EQ(s["last_error"], "bad");
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "live_state", "last_error", "retry_in", "received", "label"}));
}

// Unlike the fixture above, each test builds its own worker, so that it can choose the stop bound.
class WorkerThread : public ::testing::Test {
 protected:
  TestReceiver& make(std::chrono::milliseconds stop_bound = 2000ms) {
    worker = std::make_unique<TestReceiver>(sink, stop_bound);
    return *worker;
  }

  FakeSettings settings{kSelected};
  FakeApply apply;
  FakeSink sink{settings, apply};
  std::unique_ptr<TestReceiver> worker;
};

TEST_F(WorkerThread, RunsTheBodyOnANamedThreadUntilTheLastStop) {
  auto& w = make();
  w.start();
  w.start();
  ASSERT_TRUE(eventually([&] { return w.snapshot()["state"] == "connected"; }));
  EXPECT_EQ(w.thread_name(), "mirvo-worker-un");  // the 15 characters Linux keeps
  w.changed();
  ASSERT_TRUE(eventually([&] { return w.wakeups.load() == 1; }));

  // start() was called twice, so the first stop only takes one user away and the thread keeps
  // running.
  w.stop();  // one user is left
  EXPECT_FALSE(w.stopping());
  EXPECT_EQ(w.snapshot()["state"], "connected");
  w.stop();
  EXPECT_TRUE(w.stopping());
  const Json s = w.snapshot();
  EXPECT_EQ(s["state"], "disconnected");
  EXPECT_EQ(s["retry_in"], 0);
  EXPECT_EQ(s["live_state"], "unknown");
  // The second start() joined the running thread's users and did not run the body again.
  EXPECT_EQ(w.runs.load(), 1);

  w.stop();  // an extra stop is harmless
  w.start();  // and the worker runs again on a new thread
  ASSERT_TRUE(eventually([&] { return w.runs.load() == 2; }));
  EXPECT_FALSE(w.stopping());
  w.stop();
  EXPECT_EQ(w.snapshot()["state"], "disconnected");
}

// The body hangs on `release` and ignores the stop flag, so stop() must throw once its 150 ms are
// over instead of waiting on.
TEST_F(WorkerThread, StopGivesUpAfterItsBoundAndAStartAfterwardsRecovers) {
  auto& w = make(150ms);
  w.hang = true;
  w.start();
  // The body must have begun before the stop, or there would be no hanging thread to wait for.
  ASSERT_TRUE(eventually([&] { return w.runs.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  try {
    w.stop();
    FAIL() << "stop returned while the thread was still running";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "test receiver did not stop");
  }
  const auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_GE(waited, 150ms);
  // Far above the bound to allow for a slow machine, yet far below the 30 seconds the body could
  // hang.
  EXPECT_LT(waited, 1500ms);
  EXPECT_TRUE(w.stopping());
  EXPECT_EQ(w.snapshot()["state"], "connected");  // unchanged: the receiver did not stop

  // Turned off before the release so that the second run goes straight to its normal loop.
  w.hang = false;
  w.release.set();
  ASSERT_TRUE(eventually([&] { return w.snapshot()["state"] == "disconnected"; }));  // the late end shows it
  w.start();  // joins the finished thread and starts a new one
  ASSERT_TRUE(eventually([&] { return w.runs.load() == 2; }));
  EXPECT_NO_THROW(w.stop());
}

// Two users are counted, so a single stop() would leave the thread running; one shutdown() ends
// it.
TEST_F(WorkerThread, ShutdownEndsTheThreadWhateverTheUsers) {
  auto& w = make();
  w.start();
  w.start();
  ASSERT_TRUE(eventually([&] { return w.runs.load() == 1; }));
  w.shutdown();
  EXPECT_TRUE(w.stopping());
  // At least one, since the test does not fix how often a shutdown interrupts the body.
  EXPECT_GE(w.interrupts.load(), 1);
  EXPECT_EQ(w.snapshot()["state"], "disconnected");
}

}  // namespace
}  // namespace fragtide::receivers
