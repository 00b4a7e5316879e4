#include "web/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "web/failure_log.hpp"

namespace fragtide::web {

// The queue is shared with the threads so that a worker that stops the pool from inside a job
// can let go of its own thread (detach) and still finish safely.
struct WorkerPool::Impl {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::thread> threads;
  std::mutex stop_mutex;
};

namespace {
thread_local const void* current_pool = nullptr;
}

WorkerPool::WorkerPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    impl_->threads.emplace_back([shared = impl_->shared, self = static_cast<const void*>(this)] {
      current_pool = self;
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(shared->mutex);
          shared->cv.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
          if (shared->jobs.empty()) return;  // stopping and drained
          job = std::move(shared->jobs.front());
          shared->jobs.pop_front();
        }
        try {
          job();
        } catch (...) {
          log_current_failure("worker job");
        }
      }
    });
  }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(impl_->shared->mutex);
    if (impl_->shared->stopping) return;  // a stopped pool takes no new work
    impl_->shared->jobs.push_back(std::move(job));
  }
  impl_->shared->cv.notify_one();
}

void WorkerPool::stop() {
  std::lock_guard stop_lock(impl_->stop_mutex);
  {
    std::lock_guard lock(impl_->shared->mutex);
    impl_->shared->stopping = true;
  }
  impl_->shared->cv.notify_all();
  for (auto& t : impl_->threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopping from one of our own jobs: this thread ends after the job returns
    } else {
      t.join();
    }
  }
  impl_->threads.clear();
}

bool WorkerPool::on_worker_thread() const { return current_pool == this; }

}  // namespace fragtide::web
