#include "service/login_throttle.hpp"

#include <algorithm>

namespace fragtide::service {

LoginThrottle::LoginThrottle(const TimeSource& clock) : clock_(clock) {}

bool LoginThrottle::blocked(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  const double now = clock_.wall_seconds();
  auto& times = it->second;
  times.erase(std::remove_if(times.begin(), times.end(),
                             [&](double t) { return now - t >= kWindowSeconds; }),
              times.end());
  return times.size() >= kLimit;
}

void LoginThrottle::record_failure(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double now = clock_.wall_seconds();
  auto& times = failures_[key];
  times.erase(std::remove_if(times.begin(), times.end(),
                             [&](double t) { return now - t >= kWindowSeconds; }),
              times.end());
  times.push_back(now);
}

void LoginThrottle::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace fragtide::service
