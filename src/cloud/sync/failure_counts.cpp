/*
 * Keeps a sliding window of failure times per key, dropping times that have aged out before it
 * counts or adds. Callers either add a failure afterwards, or reserve one beforehand and release
 * it when the attempt turns out not to count.
 */
#include "cloud/sync/failure_counts.hpp"

#include <algorithm>

namespace fragtide::cloud {

std::vector<FailureCounts::Clock::time_point>& FailureCounts::current(const std::string& key,
                                                                      Clock::time_point now) {
  const auto stale = [&](Clock::time_point t) { return now - t >= kWindow; };
  // At most one full sweep per 60 seconds, a tenth of the 600-second window, so that not every
  // call scans the whole table.
  if (now - last_sweep_ >= kWindow / 10) {
    last_sweep_ = now;
    std::erase_if(failures_, [&](auto& entry) { return std::all_of(entry.second.begin(), entry.second.end(), stale); });
  }
  // Looked up after the sweep, which could otherwise erase the entry this reference points to.
  auto& times = failures_[key];
  std::erase_if(times, stale);
  return times;
}

std::size_t FailureCounts::recent(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!failures_.contains(key)) return 0;
  const std::size_t count = current(key, now).size();
  if (count == 0) failures_.erase(key);
  return count;
}

void FailureCounts::add(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  current(key, now).push_back(now);
}

std::optional<FailureCounts::Clock::time_point> FailureCounts::reserve(const std::string& key, std::size_t limit,
                                                                       Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto& times = current(key, now);
  if (times.size() >= limit) return std::nullopt;
  times.push_back(now);
  return now;
}

void FailureCounts::release(const std::string& key, Clock::time_point ticket) {
  std::lock_guard lock(mutex_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return;
  auto& times = it->second;
  // Removes a single matching time, so two attempts reserved at the same instant are given back
  // separately.
  if (auto t = std::find(times.begin(), times.end(), ticket); t != times.end()) times.erase(t);
  if (times.empty()) failures_.erase(it);
}

void FailureCounts::clear(const std::string& key) {
  std::lock_guard lock(mutex_);
  failures_.erase(key);
}

}  // namespace fragtide::cloud
