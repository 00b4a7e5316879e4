#pragma once
// Recent failure times per key (a client address, or "preview:" and a session key), for the
// rate limits of the cloud login and of the old-profile check. In memory only; lost when the
// service stops. Safe from any thread: each update replaces a whole entry under one mutex.
#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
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
  void clear(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Clock::time_point>> failures_;
};

}  // namespace fragtide::cloud
