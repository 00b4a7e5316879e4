#pragma once
// The window loop's thread as other threads reach it: work handed to it runs there and the caller
// waits for it. While no loop runs (before start, after the last window closed) nothing is handed
// over: the call fails with platform::WindowError at once instead of waiting for a loop that will
// never come, and work still queued when the loop ends is failed the same way.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace fragtide::desktop {

class GtkThread : public std::enable_shared_from_this<GtkThread> {
 public:
  // The calling thread runs the loop from now on (GTK's main context is attached to it).
  void begin();
  // The loop has ended: queued work fails, later calls fail at once.
  void end();
  bool running() const;
  bool on_loop_thread() const;

  // Runs `task` on the loop's thread and waits for it; its exception is rethrown here. On the
  // loop's thread itself it runs at once.
  void run(std::function<void()> task);
  // Hands `task` to the loop's thread without waiting; false when no loop runs.
  bool post(std::function<void()> task);

 private:
  struct Job {
    std::function<void()> task;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::exception_ptr error;
    void finish(std::exception_ptr e);
  };
  bool enqueue(std::shared_ptr<Job> job);
  void drain();

  mutable std::mutex mutex_;
  bool running_ = false;
  std::thread::id owner_;
  std::deque<std::shared_ptr<Job>> queue_;
};

}  // namespace fragtide::desktop
