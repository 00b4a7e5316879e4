#include "desktop/notice_window/image_fetcher.hpp"

#include <pthread.h>

#include <chrono>
#include <thread>

namespace fragtide::desktop::notice {
namespace {
constexpr const char* kThreadName = "notice-image-cache";
constexpr double kShutdownWaitSeconds = 5;
}  // namespace

ImageFetcher::ImageFetcher(Loader loader, const TimeSource& clock)
    : shared_(std::make_shared<Shared>()) {
  shared_->loader = std::move(loader);
  shared_->clock = &clock;
}

ImageFetcher::~ImageFetcher() { wait_idle(kShutdownWaitSeconds); }

bool ImageFetcher::ensure(const std::string& key) {
  auto shared = shared_;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->loader || shared->closed || shared->inflight.contains(key) || shared->inflight.size() >= kMaxInFlight) {
      return false;
    }
    if (const auto it = shared->retry.find(key);
        it != shared->retry.end() && shared->clock->steady_seconds() < it->second) {
      return false;
    }
    shared->inflight.insert(key);
  }
  try {
    std::thread([shared, key] {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
      try {
        shared->loader(key);
      } catch (...) {
        // A failed download leaves the mascot in place; the retry time below spaces the next try.
      }
      std::lock_guard lock(shared->mutex);
      shared->retry[key] = shared->clock->steady_seconds() + kRetrySeconds;
      shared->inflight.erase(key);
      shared->idle.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the key counts as tried, so it waits its minute like a failure.
    std::lock_guard lock(shared->mutex);
    shared->retry[key] = shared->clock->steady_seconds() + kRetrySeconds;
    shared->inflight.erase(key);
    return false;
  }
  return true;
}

void ImageFetcher::close(double seconds) {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
  }
  wait_idle(seconds);
}

std::size_t ImageFetcher::in_flight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->inflight.size();
}

bool ImageFetcher::wait_idle(double seconds) const {
  std::unique_lock lock(shared_->mutex);
  return shared_->idle.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return shared_->inflight.empty(); });
}

}  // namespace fragtide::desktop::notice
