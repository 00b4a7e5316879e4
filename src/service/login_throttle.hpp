#pragma once
// In-memory failed-login table: per peer address, the times of recent failures. Shared by all
// request threads; every access is serialized.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.hpp"

namespace fragtide::service {

class LoginThrottle {
 public:
  static constexpr double kWindowSeconds = 600;
  static constexpr std::size_t kLimit = 12;

  // Failure times are wall-clock seconds of `clock`, which must outlive the throttle.
  explicit LoginThrottle(const TimeSource& clock = system_time());

  // Drops failures older than the window; true when the key still has kLimit or more. A blocked
  // attempt leaves the recorded failures as they are.
  bool blocked(const std::string& key);
  void record_failure(const std::string& key);
  // Takes one attempt for the key before its password is examined, in one step with the check, so
  // that parallel guesses cannot all pass the check before any of them is recorded: false (and
  // nothing recorded) when the key is blocked; otherwise the attempt counts as a failure until a
  // successful login clears the key.
  bool reserve(const std::string& key);
  void clear(const std::string& key);

 private:
  const TimeSource& clock_;
  // The key's failures younger than the window; called with mutex_ held.
  std::vector<double>& recent(const std::string& key, double now);

  std::mutex mutex_;
  std::map<std::string, std::vector<double>> failures_;
};

}  // namespace fragtide::service
