/*
 * Counts failures per key in a sliding window. Expired times are pruned before each count, so a
 * block lifts by itself as old failures age out.
 */
#include "service/login_throttle.hpp"

#include <algorithm>

namespace fragtide::service {

LoginThrottle::LoginThrottle(const TimeSource& clock) : clock_(clock) {}

std::vector<double>& LoginThrottle::recent(const std::string& key, double now) {
  // Creates the entry for a new key; a failure exactly 600 seconds old is already dropped.
  auto& times = failures_[key];
  times.erase(std::remove_if(times.begin(), times.end(),
                             [&](double t) { return now - t >= kWindowSeconds; }),
              times.end());
  return times;
}

bool LoginThrottle::blocked(const std::string& key) {
  std::lock_guard lock(mutex_);
  // Answered before recent(), which would add an empty entry for a key without failures.
  if (failures_.find(key) == failures_.end()) return false;
  return recent(key, clock_.wall_seconds()).size() >= kLimit;
}

void LoginThrottle::record_failure(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double now = clock_.wall_seconds();
  recent(key, now).push_back(now);
}

bool LoginThrottle::reserve(const std::string& key) {
  std::lock_guard lock(mutex_);
  const double now = clock_.wall_seconds();
  auto& times = recent(key, now);
  if (times.size() >= kLimit) return false;
  times.push_back(now);
  return true;
}

void LoginThrottle::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace fragtide::service
