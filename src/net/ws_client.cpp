#include "net/ws_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

namespace fragtide::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::string_view failure_name(WsFailure failure) {
  switch (failure) {
    case WsFailure::invalid_url: return "InvalidUrl";
    case WsFailure::resolve_failed: return "ResolveFailed";
    case WsFailure::connection_refused: return "ConnectionRefused";
    case WsFailure::open_timeout: return "OpenTimeout";
    case WsFailure::tls_failed: return "TlsFailed";
    case WsFailure::handshake_rejected: return "HandshakeRejected";
    case WsFailure::connection_lost: return "ConnectionLost";
    case WsFailure::closed_by_peer: return "ClosedByPeer";
    case WsFailure::closed_locally: return "ClosedLocally";
    case WsFailure::pong_timeout: return "PongTimeout";
    case WsFailure::message_too_big: return "MessageTooBig";
  }
  return "WsError";
}

WsError::WsError(WsFailure failure, const std::string& detail)
    : std::runtime_error(std::string(failure_name(failure)) + (detail.empty() ? "" : ": " + detail)),
      failure_(failure) {}

// The part shared by plain and TLS connections; everything runs on the owner thread inside
// `ioc_`, except `interrupt`, which only posts.
class WsConnection::Impl {
 public:
  virtual ~Impl() = default;
  virtual void open(const std::string& host, const std::string& port, const std::string& target) = 0;
  virtual std::optional<std::string> receive(std::chrono::milliseconds timeout) = 0;
  virtual void close() = 0;
  virtual void interrupt() = 0;
};

namespace {

struct Target {
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // path and query, at least "/"
};

Target parse_target(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) throw WsError(WsFailure::invalid_url, "not a URI");
  Target t;
  const auto scheme = parsed->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    throw WsError(WsFailure::invalid_url, "scheme must be ws or wss");
  }
  t.host = std::string(parsed->encoded_host());
  if (t.host.empty()) throw WsError(WsFailure::invalid_url, "no host");
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);  // IPv6 literal
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

template <class NextLayer>
class Connection final : public WsConnection::Impl {
 public:
  template <class... Args>
  explicit Connection(WsOptions options, Args&&... args)
      : options_(std::move(options)),
        ws_(ioc_, std::forward<Args>(args)...),
        ping_timer_(ioc_),
        pong_deadline_(ioc_) {}

  ~Connection() override {
    // Let every pending operation finish with an error while the members still exist, so that
    // no handler outlives the object it refers to.
    destroying_ = true;
    ping_timer_.cancel();
    pong_deadline_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    ioc_.restart();
    ioc_.poll();
  }

  void open(const std::string& host, const std::string& port, const std::string& target) override {
    const auto deadline = Clock::now() + options_.open_timeout;
    asio::steady_timer guard(ioc_);
    tcp::resolver resolver(ioc_);
    bool timed_out = false;
    guard.expires_at(deadline);
    guard.async_wait([&](beast::error_code ec) {
      if (ec) return;
      timed_out = true;
      resolver.cancel();
      beast::get_lowest_layer(ws_).cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });

    bool done = false;
    beast::error_code error;
    WsFailure stage = WsFailure::resolve_failed;
    auto finish = [&](beast::error_code ec) {
      error = ec;
      done = true;
    };

    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return finish(ec);
      stage = WsFailure::connection_refused;
      beast::get_lowest_layer(ws_).async_connect(results, [&](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return finish(ec2);
        tls_handshake(host, stage, [&, host, target](beast::error_code ec3) {
          if (ec3) return finish(ec3);
          stage = WsFailure::handshake_rejected;
          start_ws_handshake(host, port, target, deadline, finish);
        });
      });
    });

    run_until([&] { return done; }, Clock::time_point::max());
    guard.cancel();
    run_pending();
    if (error || timed_out) {
      if (timed_out || error == beast::error::timeout) {
        throw WsError(WsFailure::open_timeout, "no answer within the opening timeout");
      }
      if (stage == WsFailure::connection_refused && error != asio::error::connection_refused) {
        stage = WsFailure::connection_lost;
      }
      throw WsError(stage, error.message());
    }

    // The stream has its own deadlines from here on; the TCP layer's would cut idle reads.
    beast::get_lowest_layer(ws_).expires_never();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaiting_pong_ = false;
        pong_deadline_.cancel();
      }
    });
    start_read();
    arm_ping();
  }

  std::optional<std::string> receive(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    // Pick up an interrupt or a completed read even when messages are already queued.
    run_pending();
    if (queue_.empty() && !failure_) {
      run_until([&] { return !queue_.empty() || failure_.has_value(); }, deadline);
    }
    if (!queue_.empty()) {
      std::string message = std::move(queue_.front());
      queue_.pop_front();
      start_read();  // resumes reading if a full queue had paused it
      return message;
    }
    if (failure_) throw WsError(*failure_, failure_detail_);
    return std::nullopt;
  }

  void close() override {
    run_pending();
    if (failure_ && !closing_) return;  // already failed: nothing left to close
    begin_close();
    // Beast applies the close timeout itself; the extra margin only guards against a stuck loop.
    run_until([&] { return close_done_; }, Clock::now() + options_.close_timeout + std::chrono::milliseconds(500));
    if (!close_done_) {
      // The peer never finished the closing handshake: give up on it and drop the connection.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      run_until([&] { return close_done_; }, Clock::now() + std::chrono::milliseconds(200));
      return;
    }
    if (close_error_ && close_error_ != asio::error::operation_aborted &&
        close_error_ != websocket::error::closed && close_error_ != beast::error::timeout) {
      throw WsError(WsFailure::connection_lost, close_error_.message());
    }
  }

  void interrupt() override {
    asio::post(ioc_, [this] {
      if (destroying_) return;
      interrupted_ = true;
      begin_close();
    });
  }

 private:
  template <class Handler>
  void tls_handshake(const std::string& host, WsFailure& stage, Handler&& handler) {
    if constexpr (std::is_same_v<NextLayer, beast::tcp_stream>) {
      (void)host;
      (void)stage;
      handler(beast::error_code{});
    } else {
      stage = WsFailure::tls_failed;
      auto& tls = ws_.next_layer();
      if (!SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
        handler(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        return;
      }
      tls.set_verify_mode(ssl::verify_peer);
      tls.set_verify_callback(ssl::host_name_verification(host));
      tls.async_handshake(ssl::stream_base::client, std::forward<Handler>(handler));
    }
  }

  template <class Finish>
  void start_ws_handshake(const std::string& host, const std::string& port, const std::string& target,
                          Clock::time_point deadline, Finish& finish) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::max(std::chrono::milliseconds(1),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(options_.max_message);
    ws_.set_option(websocket::stream_base::decorator([ua = options_.user_agent](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, ua);
    }));
    const bool default_port = port == (std::is_same_v<NextLayer, beast::tcp_stream> ? "80" : "443");
    ws_.async_handshake(default_port ? host : host + ":" + port, target,
                        [&finish](beast::error_code ec) { finish(ec); });
  }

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

  void start_read() {
    if (reading_ || failure_ || queue_.size() >= options_.max_queue) return;
    reading_ = true;
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
      reading_ = false;
      if (ec) return fail(classify_read_error(ec), ec.message());
      queue_.push_back(beast::buffers_to_string(buffer_.data()));
      buffer_.consume(buffer_.size());
      start_read();
    });
  }

  WsFailure classify_read_error(const beast::error_code& ec) const {
    if (pong_timed_out_) return WsFailure::pong_timeout;
    if (ec == websocket::error::message_too_big) return WsFailure::message_too_big;
    if (interrupted_ || closing_) return WsFailure::closed_locally;
    if (ec == websocket::error::closed) return WsFailure::closed_by_peer;
    return WsFailure::connection_lost;
  }

  void fail(WsFailure failure, std::string detail) {
    if (failure_) return;
    failure_ = failure;
    failure_detail_ = std::move(detail);
    ping_timer_.cancel();
    pong_deadline_.cancel();
  }

  void begin_close() {
    if (closing_ || failure_) {
      if (!closing_) close_done_ = true;  // nothing to close any more
      return;
    }
    closing_ = true;
    ping_timer_.cancel();
    pong_deadline_.cancel();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.close_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.async_close(websocket::close_code::normal, [this](beast::error_code ec) {
      close_error_ = ec;
      close_done_ = true;
      fail(WsFailure::closed_locally, "closed by this side");
    });
  }

  void arm_ping() {
    ping_timer_.expires_after(options_.ping_interval);
    ping_timer_.async_wait([this](beast::error_code ec) {
      if (ec || destroying_ || failure_ || closing_) return;
      if (!awaiting_pong_ && !ping_in_flight_) {
        awaiting_pong_ = true;
        ping_in_flight_ = true;
        ws_.async_ping({}, [this](beast::error_code) { ping_in_flight_ = false; });
        pong_deadline_.expires_after(options_.pong_timeout);
        pong_deadline_.async_wait([this](beast::error_code ec2) {
          if (ec2 || destroying_ || !awaiting_pong_ || failure_) return;
          pong_timed_out_ = true;
          fail(WsFailure::pong_timeout, "no pong within the deadline");
          beast::error_code ignored;
          beast::get_lowest_layer(ws_).socket().close(ignored);
        });
      }
      arm_ping();
    });
  }

  WsOptions options_;
  asio::io_context ioc_{1};  // declared first: destroyed after everything that uses it
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_deadline_;
  std::optional<WsFailure> failure_;
  std::string failure_detail_;
  beast::error_code close_error_;
  bool reading_ = false;
  bool closing_ = false;
  bool close_done_ = false;
  bool interrupted_ = false;
  bool awaiting_pong_ = false;
  bool ping_in_flight_ = false;
  bool pong_timed_out_ = false;
  bool destroying_ = false;
};

ssl::context make_tls_context() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(ssl::verify_peer);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  return ctx;
}

// Keeps the TLS context alive as long as the connection that uses it.
class TlsConnection final : public WsConnection::Impl {
 public:
  explicit TlsConnection(const WsOptions& options)
      : ctx_(make_tls_context()), inner_(options, ctx_) {}
  void open(const std::string& h, const std::string& p, const std::string& t) override { inner_.open(h, p, t); }
  std::optional<std::string> receive(std::chrono::milliseconds timeout) override { return inner_.receive(timeout); }
  void close() override { inner_.close(); }
  void interrupt() override { inner_.interrupt(); }

 private:
  ssl::context ctx_;
  Connection<beast::ssl_stream<beast::tcp_stream>> inner_;
};

}  // namespace

std::shared_ptr<WsConnection> WsConnection::connect(const std::string& url, const WsOptions& options) {
  const Target target = parse_target(url);
  std::unique_ptr<Impl> impl;
  if (target.tls) {
    impl = std::make_unique<TlsConnection>(options);
  } else {
    impl = std::make_unique<Connection<beast::tcp_stream>>(options);
  }
  impl->open(target.host, target.port, target.path);
  return std::make_shared<WsConnection>(std::move(impl));
}

WsConnection::WsConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsConnection::~WsConnection() = default;

std::optional<std::string> WsConnection::receive(std::chrono::milliseconds timeout) {
  return impl_->receive(timeout);
}
void WsConnection::close() { impl_->close(); }
void WsConnection::interrupt() { impl_->interrupt(); }

}  // namespace fragtide::net
