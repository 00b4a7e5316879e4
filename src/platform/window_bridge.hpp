#pragma once
// The signal by which the service asks the desktop window to come forward (after an e-mail
// confirmation in the browser). It carries no identity or account data. The desktop program's
// return loop marks itself available while it runs and takes the requests; without the desktop
// program nothing is ever available. Safe to use from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace fragtide::platform {

class WindowBridge {
 public:
  // Whether a return loop is running and can bring the window forward.
  bool available() const {
    std::lock_guard lock(mutex_);
    return available_;
  }

  // The loop starts (true) or ends (false); ending also drops a pending request.
  void set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
    if (!available) requested_ = false;
  }

  // Asks the window to come forward; requests made before the loop looks collapse into one.
  void request_return() {
    {
      std::lock_guard lock(mutex_);
      requested_ = true;
    }
    changed_.notify_all();
  }

  // Waits up to `limit` for a request. True when one was pending: it is taken (cleared).
  bool take_return(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [this] { return requested_; })) return false;
    requested_ = false;
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool available_ = false;
  bool requested_ = false;
};

}  // namespace fragtide::platform
