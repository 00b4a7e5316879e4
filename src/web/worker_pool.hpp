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

  void post(std::function<void()> job);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::web
