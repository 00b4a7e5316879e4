/*
 * Runs one server-side WebSocket connection from the answer to the upgrade request until the
 * close. The handler either refuses the upgrade or accepts it; accepting starts read_loop(), which
 * fills inbox_ while wait() empties it. The two timers carry no data: cancelling one wakes the
 * sleeping side, which then tests the queues and flags again. Outgoing messages pass through
 * outbox_, which one coroutine at a time writes out for all senders. Once closed_ is set, the
 * loops stop.
 */
#include "web/ws_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "web/failure_log.hpp"
#include "web/pool_hop.hpp"

namespace fragtide::web {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {
// Errors come back as the first tuple element instead of being thrown, so a lost connection is
// handled in line.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
}

WsSessionImpl::WsSessionImpl(beast::tcp_stream stream, UpgradeRequest upgrade, Request request,
                             WorkerPool& pool, std::size_t message_limit,
                             const WsSessionSettings& settings, const std::atomic<bool>& stopping)
    : ws_(std::move(stream)),
      executor_(ws_.get_executor()),
      upgrade_(std::move(upgrade)),
      request_(std::move(request)),
      pool_(pool),
      message_limit_(message_limit),
      settings_(settings),
      stopping_(stopping),
      wait_timer_(ws_.get_executor()),
      space_timer_(ws_.get_executor()) {}

asio::awaitable<void> WsSessionImpl::reject(int close_code) {
  if (accepted_) {
    co_await close(close_code);  // too late to refuse: close with the code instead
    co_return;
  }
  // A second refusal leaves the code of the first in reject_code_.
  if (refused_) co_return;
  reject_code_ = close_code;
  co_await refuse(403);
}

asio::awaitable<void> WsSessionImpl::refuse(unsigned status) {
  if (answered()) co_return;
  // Set before the first suspension, so another call made during the write returns at once.
  refused_ = true;
  closed_ = true;
  auto& tcp = ws_.next_layer();
  http::response<http::empty_body> res{static_cast<http::status>(status), upgrade_.version()};
  res.keep_alive(false);
  res.prepare_payload();
  tcp.expires_after(settings_.refusal_timeout);
  co_await http::async_write(tcp, res, nothrow);
  beast::error_code ec;
  tcp.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  tcp.close();
}

asio::awaitable<void> WsSessionImpl::accept() {
  if (answered()) co_return;
  if (stopping_) {
    co_await refuse(503);
    co_return;
  }
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = settings_.handshake_timeout;  // also bounds the closing handshake
  timeouts.idle_timeout = settings_.idle_timeout;            // a silent peer is pinged, then dropped
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.read_message_max(message_limit_);
  auto [ec] = co_await ws_.async_accept(upgrade_, nothrow);
  if (ec) {
    refused_ = true;  // the handshake failed: nothing more can be said on this connection
    closed_ = true;
    co_return;
  }
  accepted_ = true;
  // From here on read_loop() does all the reading, since the stream allows only one read at a
  // time.
  asio::co_spawn(ws_.get_executor(), [self = shared_from_this()] { return self->read_loop(); },
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (...) {
                     log_current_failure("websocket reader");
                   }
                 });
}

asio::awaitable<void> WsSessionImpl::read_loop() {
  auto self = shared_from_this();  // keeps the session alive while the reader runs
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, nothrow);
    if (ec) break;  // the client left, closed, or broke the protocol: not worth a log line
    if (ws_.got_text()) inbox_.push_back(beast::buffers_to_string(buffer.data()));
    // Ends the sleep in wait(), which loops and finds the message. A binary message is not queued,
    // so wait() then sleeps on until its deadline.
    wait_timer_.cancel();
    // With the 16th unread message queued, reading stops. The timer never expires by itself;
    // wait() or mark_closed() cancels it.
    while (inbox_.size() >= max_inbox && !closed_) {
      space_timer_.expires_at(asio::steady_timer::time_point::max());
      co_await space_timer_.async_wait(nothrow);
    }
    if (closed_) break;
  }
  mark_closed();
}

asio::awaitable<bool> WsSessionImpl::send_text(std::string message) {
  co_return co_await send_shared(std::make_shared<const std::string>(std::move(message)));
}

asio::awaitable<bool> WsSessionImpl::send_shared(std::shared_ptr<const std::string> message) {
  if (!is_open()) co_return false;
  // The message being written still counts: with 64 in the queue, the next one drops the client.
  if (outbox_.size() >= max_pending_writes) {
    drop();  // a client this far behind is not reading
    co_return false;
  }
  outbox_.push_back(std::move(message));
  if (writing_) co_return true;  // the coroutine already writing sends it in turn
  writing_ = true;
  while (!outbox_.empty() && !closed_) {
    ws_.text(true);
    // The front entry stays queued during the write because the buffer points into its string.
    auto [ec, n] = co_await ws_.async_write(asio::buffer(*outbox_.front()), nothrow);
    outbox_.pop_front();
    if (ec) {
      outbox_.clear();
      mark_closed();
    }
  }
  writing_ = false;
  co_return !closed_;
}

asio::awaitable<WaitResult> WsSessionImpl::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the closed check, so messages received before the client left are still
    // delivered.
    if (!inbox_.empty()) {
      last_message_ = std::move(inbox_.front());
      inbox_.pop_front();
      space_timer_.cancel();
      co_return WaitResult::message;
    }
    // A wake() that lands while nobody waits is kept for the next call; several of them count as
    // one.
    if (woken_) {
      woken_ = false;
      co_return WaitResult::woken;
    }
    if (!accepted_ || closed_) co_return WaitResult::closed;
    // Tested last, so a timeout of zero still picks up what is already there.
    if (std::chrono::steady_clock::now() >= deadline) co_return WaitResult::timeout;
    wait_timer_.expires_at(deadline);
    co_await wait_timer_.async_wait(nothrow);  // ends at the deadline or when cancelled
  }
}

asio::awaitable<void> WsSessionImpl::close(int code, std::string reason) {
  if (!accepted_) {
    co_await reject(code);
    co_return;
  }
  if (closed_ || close_started_) co_return;
  // Makes is_open() false during the closing handshake, so new sends are turned away and a second
  // close() returns.
  close_started_ = true;
  wait_timer_.cancel();
  co_await ws_.async_close(
      websocket::close_reason(static_cast<websocket::close_code>(code), reason), nothrow);
  mark_closed();
}

void WsSessionImpl::wake() {
  // The flag and the timer belong to the io thread, so only the posted part touches them.
  asio::post(executor_, [self = shared_from_this()] {
    self->woken_ = true;
    self->wait_timer_.cancel();
  });
}

void WsSessionImpl::shut_down() {
  if (!is_open()) return;
  asio::co_spawn(ws_.get_executor(),
                 [self = shared_from_this()] { return self->close(1001); }, asio::detached);
}

asio::awaitable<void> WsSessionImpl::run_on_pool(std::function<void()> job) {
  co_await hop_to_pool(pool_, std::move(job));
}

void WsSessionImpl::mark_closed() {
  closed_ = true;
  wait_timer_.cancel();
  space_timer_.cancel();
}

void WsSessionImpl::drop() {
  mark_closed();
  beast::get_lowest_layer(ws_).close();  // ends the pending read and write at once
}

}  // namespace fragtide::web
