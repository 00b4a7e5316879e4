#include "cloud/sync/failure_counts.hpp"

#include <algorithm>

namespace fragtide::cloud {

std::size_t FailureCounts::recent(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return 0;
  std::vector<Clock::time_point> kept;
  for (auto t : it->second)
    if (now - t < kWindow) kept.push_back(t);
  if (kept.empty()) {
    failures_.erase(it);
    return 0;
  }
  it->second = std::move(kept);
  return it->second.size();
}

void FailureCounts::add(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& times = failures_[key];
  std::erase_if(times, [&](auto t) { return now - t >= kWindow; });
  times.push_back(now);
}

void FailureCounts::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace fragtide::cloud
