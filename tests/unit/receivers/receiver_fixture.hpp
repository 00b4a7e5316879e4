#pragma once
// Test doubles for what the service plugs into a receiver: a selection the test changes (or makes
// unreadable) and an apply callback that records every call and answers what the test says.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.hpp"
#include "receivers/receiver_types.hpp"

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
  SettingsFn fn() {
    return [this]() -> std::optional<Selection> {
      std::lock_guard lock(mutex_);
      if (failing_) throw std::runtime_error("database is locked");
      return selection_;
    };
  }

 private:
  std::mutex mutex_;
  std::optional<Selection> selection_;
  bool failing_ = false;
};

struct ApplyCall {
  Selection selection;
  std::string kind;
  Json data;
};

class FakeApply {
 public:
  // The answer for one call; may throw. Default: applied.
  using Answer = std::function<Json(const ApplyCall&)>;

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  ApplyFn fn() {
    return [this](const Selection& selection, const std::string& kind, const Json& data) {
      ApplyCall call{selection, kind, data};
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        answer = answer_;
      }
      return answer ? answer(call) : Json{{"ok", true}, {"applied", true}, {"field", "target"}, {"delta", 1}};
    };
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
