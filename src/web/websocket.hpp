#pragma once
// A server-side WebSocket stream as a route handler sees it. Handlers are coroutines that run on
// the server's io thread; blocking work (the store) hops to the worker pool with run_blocking.
// At most one read and one write are in flight: the session keeps one reader coroutine that
// reads continuously and wakes wait(); send_text serializes writes.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "web/request.hpp"

namespace fragtide::web {

namespace asio = boost::asio;

enum class WaitResult { message, timeout, woken, closed };

class WsSession {
 public:
  virtual ~WsSession() = default;

  // The upgrade request: headers, cookies, path parameters, peer.
  virtual const Request& request() const = 0;

  // Refuses the connection before acceptance: the upgrade is answered with HTTP 403 and the
  // handler should return. `close_code` (4401, 4404, ...) is kept for logs and tests.
  virtual asio::awaitable<void> reject(int close_code) = 0;
  virtual asio::awaitable<void> accept() = 0;
  // Sends one text message; false when the peer is gone (the handler should return).
  virtual asio::awaitable<bool> send_text(std::string message) = 0;
  // The same for a text shared with other sessions (one frame sent to many clients): nothing is
  // copied; the text is kept alive until written.
  virtual asio::awaitable<bool> send_shared(std::shared_ptr<const std::string> message) = 0;
  // Waits up to `timeout` for a text message from the client, a wake() call, or the end of the
  // connection. A message that arrives is consumed; its content is in last_message().
  virtual asio::awaitable<WaitResult> wait(std::chrono::milliseconds timeout) = 0;
  virtual const std::string& last_message() const = 0;
  virtual asio::awaitable<void> close(int code, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;

  // Thread-safe: ends a pending wait() early with WaitResult::woken (or makes the next wait()
  // return at once). Several wakes before a wait collapse into one.
  virtual void wake() = 0;

  // Runs f on the worker pool and resumes on the io thread with its result; an exception of f
  // is rethrown here.
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
      co_await run_on_pool([&] { f(); });
    } else {
      std::optional<R> out;
      co_await run_on_pool([&] { out.emplace(f()); });
      co_return std::move(*out);
    }
  }

 protected:
  virtual asio::awaitable<void> run_on_pool(std::function<void()> job) = 0;
};

using WsHandler = std::function<asio::awaitable<void>(WsSession&)>;

}  // namespace fragtide::web
