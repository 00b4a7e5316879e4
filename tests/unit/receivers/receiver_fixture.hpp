#pragma once
// Test doubles for what the service plugs into a receiver: a selection the test changes (or makes
// unreadable), an apply that records every event and answers what the test says, and the sink
// that joins them for the receiver.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "receivers/event_sink.hpp"

namespace fragtide::receivers::testing {

class FakeSettings {
 public:
  explicit FakeSettings(std::optional<Selection> selection) : selection_(std::move(selection)) {}
  void set(std::optional<Selection> selection) {
    std::lock_guard lock(mutex_);
    selection_ = std::move(selection);
  }
  void set_failing(bool failing) {
    std::lock_guard lock(mutex_);
    failing_ = failing;
  }
  std::optional<Selection> read() {
    std::lock_guard lock(mutex_);
    if (failing_) throw std::runtime_error("database is locked");
    return selection_;
  }

 private:
  std::mutex mutex_;
  std::optional<Selection> selection_;
  bool failing_ = false;
};

// One event as it reached the sink.
struct ApplyCall {
  Selection selection;
  IncomingEvent event;
};

class FakeApply {
 public:
  // The answer for one event; may throw: a LocalStoreFailure fails the whole call, any other
  // failure is that event's outcome. Default: applied.
  using Answer = std::function<Json(const ApplyCall&)>;

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Records each event in turn and answers it; a LocalStoreFailure ends the call there.
  std::vector<ApplyOutcome> apply(const Selection& selection, std::span<const IncomingEvent> events) {
    std::vector<ApplyOutcome> outcomes;
    for (const IncomingEvent& event : events) {
      ApplyCall call{selection, event};
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        answer = answer_;
      }
      ApplyOutcome outcome;
      try {
        outcome.result =
            answer ? answer(call) : Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
      } catch (const LocalStoreFailure&) {
        throw;
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      outcomes.push_back(std::move(outcome));
    }
    return outcomes;
  }
  std::vector<ApplyCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ApplyCall> calls_;
  Answer answer_;
};

// The sink a receiver under test is given: the selection of `settings`, the events to `apply`,
// and gifts from a small catalog the test fills (every lookup counted).
class FakeSink : public EventSink {
 public:
  FakeSink(FakeSettings& settings, FakeApply& apply) : settings_(settings), apply_(apply) {}

  std::optional<Selection> selection() override { return settings_.read(); }
  std::vector<ApplyOutcome> apply(const Selection& selection, std::span<const IncomingEvent> events) override {
    return apply_.apply(selection, events);
  }
  std::optional<Json> find_gift(const std::string& gift_id) override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    const auto it = catalog_.find(gift_id);
    if (it == catalog_.end()) return std::nullopt;
    return it->second;
  }

  void add_gift(const std::string& gift_id, Json row) {
    std::lock_guard lock(mutex_);
    catalog_[gift_id] = std::move(row);
  }
  int lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

 private:
  FakeSettings& settings_;
  FakeApply& apply_;
  mutable std::mutex mutex_;
  std::map<std::string, Json> catalog_;
  int lookups_ = 0;
};

inline Json not_applied(const std::string& reason) {
  return Json{{"ok", true}, {"applied", false}, {"reason", reason}};
}

// Polls `pred` every few milliseconds until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fragtide::receivers::testing
