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
  void clear(const std::string& key);

 private:
  const TimeSource& clock_;
  std::mutex mutex_;
  std::map<std::string, std::vector<double>> failures_;
};

}  // namespace fragtide::service
