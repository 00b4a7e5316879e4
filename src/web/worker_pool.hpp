#pragma once
// Fixed pool of worker threads for blocking work (HTTP handlers, store access of WebSocket
// streams). post() is thread-safe; stop() finishes queued jobs, then joins.
#include <cstddef>
#include <functional>
#include <memory>

namespace fragtide::web {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Jobs posted after stop() are dropped.
  void post(std::function<void()> job);
  // Idempotent. Called from one of the pool's own jobs, it joins the other threads and lets the
  // calling one end after its job.
  void stop();
  // True on one of this pool's worker threads.
  bool on_worker_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::web
