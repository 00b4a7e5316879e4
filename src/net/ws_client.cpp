#include "net/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

namespace fragtide::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {
// The client cuts a stuck close itself shortly after close_timeout; this is the owner's last
// resort beyond that.
constexpr auto kCloseWaitMargin = std::chrono::seconds(1);
}  // namespace

// Everything runs on the owner thread inside `ioc_`, except `interrupt`, which only posts.
class WsConnection::Impl {
 public:
  explicit Impl(const WsOptions& options) : options_(options) {}

  ~Impl() {
    // Let every pending operation finish while the members still exist, so that no handler
    // outlives the object it refers to.
    destroying_ = true;
    if (client_) client_->abort();
    client_.reset();
    run_pending();
  }

  void open(const std::string& url) {
    WsCallbacks callbacks;
    callbacks.opened = [this] { opened_ = true; };
    callbacks.message = [this](std::string message) {
      queue_.push_back(std::move(message));
      if (queue_.size() >= options_.max_queue) client_->pause_reading();
    };
    callbacks.ended = [this](const WsEnd& end) { end_ = end; };
    client_ = WsClient::open(ioc_, url, options_, std::move(callbacks));
    // The client bounds the opening by options.open_timeout.
    run_until([&] { return opened_ || end_.has_value(); }, Clock::time_point::max());
    if (!opened_) throw WsError(end_->failure, end_->detail);
  }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // Pick up an interrupt or a completed read even when messages are already queued.
    run_pending();
    if (queue_.empty() && !end_) {
      run_until([&] { return !queue_.empty() || end_.has_value(); }, deadline);
    }
    if (!queue_.empty()) {
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      client_->resume_reading();  // resumes reading if a full queue had paused it
      return message;
    }
    if (end_) throw WsError(end_->failure, end_->detail);
    return std::nullopt;
  }

  void close(std::uint16_t code, const std::string& reason) {
    run_pending();
    if (end_ && !closing_) return;  // already failed: nothing left to close
    if (!closing_) {
      closing_ = true;
      client_->close(code, reason);
    }
    run_until([&] { return end_.has_value(); }, Clock::now() + options_.close_timeout + kCloseWaitMargin);
    if (!end_) {
      client_->abort();  // the peer never finished the closing handshake: drop it
      return;
    }
    if (!end_->close_error.empty()) throw WsError(WsFailure::connection_lost, end_->close_error);
  }

  void interrupt() {
    asio::post(ioc_, [this] {
      if (destroying_) return;
      closing_ = true;
      client_->close();
    });
  }

 private:
  // Runs handlers until `done()` or the deadline. Only the owner thread runs the context.
  template <class Pred>
  void run_until(Pred done, Clock::time_point deadline) {
    while (!done()) {
      if (ioc_.stopped()) ioc_.restart();
      if (Clock::now() >= deadline) return;
      if (ioc_.run_one_until(deadline) == 0 && !done() && ioc_.stopped()) {
        // No work at all (should not happen while a read or timer is pending): do not spin.
        std::this_thread::sleep_until(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)));
      }
    }
  }

  void run_pending() {
    if (ioc_.stopped()) ioc_.restart();
    ioc_.poll();
  }

  WsOptions options_;
  asio::io_context ioc_{1};  // declared before the client: destroyed after it
  std::shared_ptr<WsClient> client_;
  std::deque<std::string> queue_;
  std::optional<WsEnd> end_;
  bool opened_ = false;
  bool closing_ = false;
  bool destroying_ = false;
};

std::shared_ptr<WsConnection> WsConnection::connect(const std::string& url, const WsOptions& options) {
  auto impl = std::make_unique<Impl>(options);
  impl->open(url);
  return std::make_shared<WsConnection>(std::move(impl));
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

std::optional<std::string> WsConnection::receive(std::chrono::milliseconds timeout) {
  return impl_->receive(timeout);
}
void WsConnection::close() { impl_->close(1000, {}); }
void WsConnection::close(std::uint16_t code, const std::string& reason) { impl_->close(code, reason); }
void WsConnection::interrupt() { impl_->interrupt(); }

}  // namespace fragtide::net
