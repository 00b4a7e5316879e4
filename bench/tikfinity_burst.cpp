// Burst intake of the TikFinity receiver: a fake relay sends 10,000 distinct gift and like frames
// as fast as it can; the receiver hands them to an in-memory counting sink. Prints the frames per
// second taken in and checks that the sink saw each frame exactly once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_relay.hpp"
#include "receivers/tikfinity.hpp"

using namespace std::chrono_literals;
using fragtide::Json;
namespace receivers = fragtide::receivers;

// All frames are built before the clock starts, so the rate covers sending and intake but not JSON
// building. The exit status is 0 only if the exactly-once check holds; a receiver that doesn't
// connect gives 1.
int main(int argc, char** argv) {
  const int total = argc > 1 ? std::stoi(argv[1]) : 10000;
  fragtide::fakes::FakeRelay relay;

  const receivers::Selection selection{1, true, 1, ""};
  std::mutex seen_mutex;
  std::set<std::string> seen;
  // Counts events, repeats included, while seen keeps distinct ids. Both are needed: with 10,000
  // frames, one lost and another delivered twice still gives 10,000 here but only 9,999 in seen.
  std::atomic<int> calls{0};
  // Counts every event it is given and answers each as applied.
  struct CountingSink : receivers::EventSink {
    const receivers::Selection& selection_;
    std::mutex& seen_mutex;
    std::set<std::string>& seen;
    std::atomic<int>& calls;
    // The sink keeps references, not copies, so the locals passed in must outlive it; they are
    // declared before it and so destroyed after it.
    CountingSink(const receivers::Selection& s, std::mutex& m, std::set<std::string>& seen_ids, std::atomic<int>& c)
        : selection_(s), seen_mutex(m), seen(seen_ids), calls(c) {}
    std::optional<receivers::Selection> selection() override { return selection_; }
    std::vector<receivers::ApplyOutcome> apply(const receivers::Selection&,
                                               std::span<const receivers::IncomingEvent> events) override {
      {
        std::lock_guard lock(seen_mutex);
        // An event without a message id is stored as an empty string, so several of them count as
        // one distinct id and fail the final check.
        for (const auto& event : events) seen.insert(event.message_id.value_or(""));
      }
      // Relaxed order is enough for a plain tally, as the set has its own mutex.
      calls.fetch_add(static_cast<int>(events.size()), std::memory_order_relaxed);
      // One outcome for each event in the span, all equal.
      return std::vector<receivers::ApplyOutcome>(
          events.size(), {Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}}, nullptr});
    }
  } sink(selection, seen_mutex, seen, calls);
  receivers::TikFinityOptions options;
  options.url = relay.url();
  receivers::TikFinityReceiver receiver(sink, options);

  std::vector<std::string> frames;
  frames.reserve(total);
  for (int i = 0; i < total; ++i) {
    const std::string id = std::to_string(i);
    // Even numbers become gifts and odd ones likes: 0 gives g0, 1 gives l1. No id repeats, which
    // the distinct count relies on.
    if (i % 2 == 0) {
      frames.push_back(Json{{"event", "gift"},
                            {"data", {{"msgId", "g" + id}, {"giftId", 5655}, {"giftName", "Rose"}, {"giftType", 1},
                                      {"repeatCount", 1}, {"repeatEnd", true},
                                      {"user", {{"uniqueId", "viewer" + id}, {"nickname", "Viewer"}}}}}}
                           .dump());
    } else {
      frames.push_back(Json{{"event", "like"},
                            {"data", {{"msgId", "l" + id}, {"likeCount", 5}, {"user", {{"uniqueId", "viewer" + id}}}}}}
                           .dump());
    }
  }

  receiver.start();
  // The burst waits for an accepted connection and then for the receiver's own connected state, so
  // that no frame is sent ahead of either.
  if (!relay.wait_accepted(1, 10s)) {
    std::fprintf(stderr, "receiver did not connect\n");
    return 1;
  }
  while (receiver.snapshot()["state"] != "connected") std::this_thread::sleep_for(1ms);

  const auto started = std::chrono::steady_clock::now();
  relay.send_all(frames);
  // Bounds the wait if frames are lost; the totals then fall short and the run reports NO.
  const auto deadline = started + 120s;
  while (calls.load() < total && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
  // Taken before the pause below, so those 300 ms don't lower the throughput.
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(300ms);  // anything extra would show up now

  receiver.stop();
  const Json status = receiver.snapshot();
  // Read after the pause and the stop, so that late duplicates are counted too.
  const int saw = calls.load();
  std::size_t distinct = 0;
  {
    std::lock_guard lock(seen_mutex);
    distinct = seen.size();
  }
  std::printf("frames sent            %d\n", total);
  std::printf("apply calls            %d (distinct %zu)\n", saw, distinct);
  std::printf("received/applied/rej.  %s/%s/%s\n", status["received"].dump().c_str(),
              status["applied"].dump().c_str(), status["rejected"].dump().c_str());
  std::printf("elapsed                %.3f s\n", elapsed.count());
  std::printf("throughput             %.0f frames/s\n", saw / elapsed.count());
  const bool exact = saw == total && distinct == static_cast<std::size_t>(total);
  std::printf("exactly once           %s\n", exact ? "yes" : "NO");
  return exact ? 0 : 1;
}
