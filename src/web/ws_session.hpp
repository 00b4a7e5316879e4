#pragma once
// The server's WebSocket session behind the WsSession interface. Lives on the io thread: every
// member except wake() must be called there. Owned jointly (shared_ptr) by the connection
// coroutine that runs the handler and by the reader coroutine started at accept().
#include <atomic>
#include <deque>
#include <memory>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/websocket.hpp"
#include "web/ws_session_settings.hpp"
#include "web/worker_pool.hpp"

namespace fragtide::web {

class WsSessionImpl final : public WsSession, public std::enable_shared_from_this<WsSessionImpl> {
 public:
  using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

  WsSessionImpl(boost::beast::tcp_stream stream, UpgradeRequest upgrade, Request request,
                WorkerPool& pool, std::size_t message_limit, const WsSessionSettings& settings,
                const std::atomic<bool>& stopping);

  const Request& request() const override { return request_; }
  asio::awaitable<void> reject(int close_code) override;
  asio::awaitable<void> accept() override;
  asio::awaitable<bool> send_text(std::string message) override;
  asio::awaitable<bool> send_shared(std::shared_ptr<const std::string> message) override;
  asio::awaitable<WaitResult> wait(std::chrono::milliseconds timeout) override;
  const std::string& last_message() const override { return last_message_; }
  asio::awaitable<void> close(int code, std::string reason = {}) override;
  bool is_open() const override { return accepted_ && !closed_ && !close_started_; }
  void wake() override;

  // For the server.
  bool accepted() const { return accepted_; }
  bool answered() const { return accepted_ || refused_; }
  int reject_code() const { return reject_code_; }
  // Answers the upgrade request with an HTTP status instead of accepting, then closes.
  asio::awaitable<void> refuse(unsigned status);
  // Server shutdown: an accepted session is closed with 1001 (going away).
  void shut_down();

  // Pending outgoing messages above which a slow client is dropped.
  static constexpr std::size_t max_pending_writes = 64;
  // Received messages kept for wait(); the reader pauses while this many are unconsumed.
  static constexpr std::size_t max_inbox = 16;

 protected:
  asio::awaitable<void> run_on_pool(std::function<void()> job) override;

 private:
  asio::awaitable<void> read_loop();
  void mark_closed();
  void drop();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  asio::any_io_executor executor_;  // copy kept for wake(), which runs on other threads
  UpgradeRequest upgrade_;
  Request request_;
  WorkerPool& pool_;
  std::size_t message_limit_;
  WsSessionSettings settings_;
  const std::atomic<bool>& stopping_;

  asio::steady_timer wait_timer_;   // a pending wait(); cancelled by the reader, wake and close
  asio::steady_timer space_timer_;  // the reader pausing on a full inbox; cancelled by wait()
  std::deque<std::string> inbox_;
  std::deque<std::shared_ptr<const std::string>> outbox_;
  std::string last_message_;
  bool accepted_ = false;
  bool refused_ = false;
  bool closed_ = false;
  bool close_started_ = false;
  bool writing_ = false;
  bool woken_ = false;
  int reject_code_ = 0;
};

}  // namespace fragtide::web
