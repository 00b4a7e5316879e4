#pragma once
// Recent failure times per key (a client address, or "preview:" and an old profile's address),
// for the rate limits of the cloud login and of the old-profile check. In memory only; lost when
// the service stops. Safe from any thread: each update replaces a whole entry under one mutex.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fragtide::cloud {

class FailureCounts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWindow{600};

  // Failures of key younger than the window.
  std::size_t recent(const std::string& key, Clock::time_point now = Clock::now());
  void add(const std::string& key, Clock::time_point now = Clock::now());
  // Takes one attempt for key before it is examined, in one step with the limit, so that parallel
  // attempts cannot all pass the check before any of them is recorded: nothing (and nothing
  // recorded) when `limit` or more failures are recent; otherwise the attempt counts as a failure
  // from now on, and its time is the ticket to release it again.
  std::optional<Clock::time_point> reserve(const std::string& key, std::size_t limit,
                                           Clock::time_point now = Clock::now());
  // Gives back an attempt reserved at `ticket` that did not end as a counted failure; nothing
  // when the key has been cleared meanwhile.
  void release(const std::string& key, Clock::time_point ticket);
  void clear(const std::string& key);

 private:
  // The key's times younger than the window, with stale keys of the whole table dropped now and
  // then (keys are addresses that arrive from outside); called with mutex_ held.
  std::vector<Clock::time_point>& current(const std::string& key, Clock::time_point now);

  std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> failures_;
  Clock::time_point last_sweep_{};
};

}  // namespace fragtide::cloud
