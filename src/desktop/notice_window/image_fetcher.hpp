#pragma once
// Background fetches of gift pictures into the catalog's cache, for notices whose picture file
// is missing. Each key is tried at most once a minute and at most three run at once, so a
// notice stuck without a picture cannot flood the picture host; the loader's own failures are
// ignored (the mascot stays and the key is tried again later).
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/clock.hpp"

namespace fragtide::desktop::notice {

class ImageFetcher {
 public:
  using Loader = std::function<void(const std::string& key)>;
  static constexpr std::size_t kMaxInFlight = 3;
  static constexpr double kRetrySeconds = 60;

  // Without a loader nothing is ever fetched. The clock's steady time spaces the attempts.
  explicit ImageFetcher(Loader loader, const TimeSource& clock = system_time());
  // Waits a bounded time for running fetches; one still running after that finishes on its own.
  ~ImageFetcher();
  ImageFetcher(const ImageFetcher&) = delete;
  ImageFetcher& operator=(const ImageFetcher&) = delete;

  // Starts a fetch on a thread named "notice-image-cache" unless there is no loader, the key is
  // in flight, three fetches are running or the key's retry time has not come; true if started.
  bool ensure(const std::string& key);

  // Refuses further fetches and waits for running ones, at most `seconds`. Called when the
  // window stops, so that no fetch calls the loader once its owner starts shutting down.
  void close(double seconds);

  std::size_t in_flight() const;
  // Waits until no fetch runs, at most `seconds`; true when none runs.
  bool wait_idle(double seconds) const;

 private:
  struct Shared {
    Loader loader;
    const TimeSource* clock;
    mutable std::mutex mutex;
    mutable std::condition_variable idle;
    bool closed = false;
    std::set<std::string> inflight;
    std::map<std::string, double> retry;  // key -> earliest steady time of the next attempt
  };
  // Shared with the fetch threads, which may outlive this object by the time of one fetch.
  std::shared_ptr<Shared> shared_;
};

}  // namespace fragtide::desktop::notice
