#include "web/pool_hop.hpp"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace fragtide::web {
namespace asio = boost::asio;
namespace {

// Owns the coroutine's completion handler while the job is queued or running. Its destructor
// posts the completion back to the coroutine's executor, so the coroutine is resumed exactly
// once whether the job ran, threw, or was dropped by a stopped pool.
template <class Handler>
struct Completion {
  Handler handler;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
  std::exception_ptr error = std::make_exception_ptr(std::runtime_error("worker pool stopped"));

  explicit Completion(Handler h)
      : handler(std::move(h)), work(asio::make_work_guard(handler)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    auto executor = work.get_executor();
    asio::post(executor, [h = std::move(handler), e = error]() mutable { std::move(h)(e); });
  }
};

}  // namespace

asio::awaitable<void> hop_to_pool(WorkerPool& pool, std::function<void()> job) {
  auto initiate = [&pool, job = std::move(job)](auto handler) mutable {
    using H = decltype(handler);
    auto completion = std::make_shared<Completion<H>>(std::move(handler));
    pool.post([completion, job = std::move(job)] {
      try {
        job();
        completion->error = nullptr;
      } catch (...) {
        completion->error = std::current_exception();
      }
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
      std::move(initiate), asio::use_awaitable);
}

}  // namespace fragtide::web
