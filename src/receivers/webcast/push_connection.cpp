#include "receivers/webcast/push_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "receivers/live_client.hpp"

namespace fragtide::webcast {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using receivers::LiveClientError;
using receivers::LiveFailure;

namespace {

constexpr auto kCloseBound = std::chrono::milliseconds(1500);

std::exception_ptr failure(const std::string& type_name, const std::string& detail) {
  return std::make_exception_ptr(LiveClientError(LiveFailure::other, type_name + ": " + detail, type_name));
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

class PushConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, PushOptions options, PushCallbacks callbacks)
      : options_(std::move(options)),
        callbacks_(std::move(callbacks)),
        tls_(ssl::context::tls_client),
        resolver_(io),
        timer_(io),
        ws_(io, tls_) {}

  void start(const std::string& url) {
    if (finished_ || closing_) return finish(nullptr);  // aborted or closed before it began
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme() != "wss" || parsed->encoded_host().empty()) {
      return finish(failure("WebsocketURLMissingError", "the push server is not a wss:// URL"));
    }
    host_ = std::string(parsed->encoded_host());
    if (host_.size() > 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
    port_ = parsed->has_port() ? std::string(parsed->port()) : "443";
    target_ = std::string(parsed->encoded_path());
    if (target_.empty()) target_ = "/";
    if (parsed->has_query()) target_ += "?" + std::string(parsed->encoded_query());

    try {
      tls_.set_default_verify_paths();
      if (!options_.ca_file.empty()) tls_.load_verify_file(options_.ca_file);
    } catch (const std::exception& e) {
      return finish(failure("TlsFailed", e.what()));
    }

    timer_.expires_after(options_.open_timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->opened_ || self->finished_) return;
      self->timed_out_ = true;
      self->cut();
    });
    resolver_.async_resolve(host_, port_, [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) return self->open_failed(ec, "ResolveFailed");
      beast::get_lowest_layer(self->ws_).async_connect(results, [self](beast::error_code ec2, const tcp::endpoint&) {
        if (ec2) return self->open_failed(ec2, "ConnectFailed");
        self->tls_handshake();
      });
    });
  }

  void send(std::string frame) {
    if (!opened_ || closing_ || finished_) return;
    queue_.push_back(std::move(frame));
    if (!writing_) write_next();
  }

  void close() {
    if (finished_ || closing_) return;
    closing_ = true;
    queue_.clear();
    if (!opened_) {
      cut();  // still opening: nothing to close politely
      return;
    }
    timer_.expires_after(kCloseBound);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->cut();  // the peer never completed the closing handshake
    });
    ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
      // The pending read completes next and reports the end.
    });
  }

  // No callback runs after this; the callbacks themselves stay (one of them may be running).
  void abort() {
    if (finished_) return;
    finished_ = true;
    cut();
  }

 private:
  void tls_handshake() {
    auto& stream = ws_.next_layer();
    // SNI takes host names only; an address literal is verified against the certificate's IP.
    if (!is_ip_literal(host_) && !SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str())) {
      return finish(failure("TlsFailed", "cannot set the server name"));
    }
    stream.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification(host_));
    stream.async_handshake(ssl::stream_base::client, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->open_failed(ec, "TlsFailed");
      self->ws_handshake();
    });
  }

  void ws_handshake() {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = options_.open_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.read_message_max(options_.max_message);
    ws_.set_option(websocket::stream_base::decorator(
        [ua = options_.user_agent, cookie = options_.cookie](websocket::request_type& request) {
          request.set(beast::http::field::user_agent, ua);
          if (!cookie.empty()) request.set(beast::http::field::cookie, cookie);
        }));
    const std::string host = port_ == "443" ? host_ : host_ + ":" + port_;
    ws_.async_handshake(response_, host, target_, [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->handshake_failed(ec);
      self->on_open();
    });
  }

  void handshake_failed(const beast::error_code& ec) {
    if (timed_out_ || closing_) return open_failed(ec, "ConnectTimeout");
    const auto status = response_.find("Handshake-Status");
    if (ec == websocket::error::upgrade_declined && status != response_.end()) {
      // TikTok refuses with HTTP 200 and its reason in the handshake headers.
      const auto message = response_.find("Handshake-Msg");
      const std::string reason = std::string(status->value()) + " " +
                                 (message == response_.end() ? std::string() : std::string(message->value()));
      return finish(std::make_exception_ptr(LiveClientError(LiveFailure::webcast_blocked, "WebSocket refused: " + reason)));
    }
    if (ec == websocket::error::upgrade_declined) {
      return finish(failure("HandshakeRejected", "HTTP " + std::to_string(response_.result_int())));
    }
    open_failed(ec, "HandshakeRejected");
  }

  void open_failed(const beast::error_code& ec, const std::string& stage) {
    if (closing_) return finish(nullptr);
    if (timed_out_ || ec == beast::error::timeout) return finish(failure("ConnectTimeout", "no answer in time"));
    finish(failure(stage, ec.message()));
  }

  void on_open() {
    if (closing_ || finished_) return finish(nullptr);
    opened_ = true;
    timer_.cancel();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::duration_cast<std::chrono::seconds>(kCloseBound) + std::chrono::seconds(1);
    timeouts.idle_timeout = options_.idle_timeout;
    timeouts.keep_alive_pings = false;  // TikTok may never answer pings; heartbeats keep it alive
    ws_.set_option(timeouts);
    ws_.binary(true);
    if (callbacks_.opened) callbacks_.opened();
    read_next();
  }

  void read_next() {
    if (finished_) return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (self->finished_) return;
      if (ec) return self->read_failed(ec);
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->callbacks_.message) self->callbacks_.message(std::move(message));
      self->read_next();
    });
  }

  void read_failed(const beast::error_code& ec) {
    if (closing_) return finish(nullptr);
    if (ec == websocket::error::closed) {
      const auto code = ws_.reason().code;
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) return finish(nullptr);
      return finish(failure("ConnectionClosed", "closed by TikTok with code " + std::to_string(code)));
    }
    if (ec == beast::error::timeout) return finish(failure("ConnectionStalled", "nothing received in time"));
    if (ec == websocket::error::message_too_big) return finish(failure("MessageTooBig", "a message passed the limit"));
    finish(failure("ConnectionLost", ec.message()));
  }

  void write_next() {
    if (queue_.empty() || finished_ || closing_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!self->queue_.empty()) self->queue_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;  // the pending read reports the broken connection
      }
      self->write_next();
    });
  }

  void cut() {
    beast::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void finish(std::exception_ptr failure_ptr) {
    if (finished_) return;
    finished_ = true;
    cut();
    auto closed = std::move(callbacks_.closed);
    if (closed) closed(std::move(failure_ptr));
  }

  PushOptions options_;
  PushCallbacks callbacks_;
  ssl::context tls_;  // declared before the stream that uses it
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::string host_, port_, target_;
  bool opened_ = false;
  bool closing_ = false;
  bool finished_ = false;
  bool writing_ = false;
  bool timed_out_ = false;
};

std::shared_ptr<PushConnection> PushConnection::open(asio::io_context& loop, const std::string& url,
                                                     const PushOptions& options, PushCallbacks callbacks) {
  auto impl = std::make_shared<Impl>(loop, options, std::move(callbacks));
  auto connection = std::make_shared<PushConnection>(impl);
  // Started from the loop so that no callback runs inside `open`.
  asio::post(loop, [impl, url] { impl->start(url); });
  return connection;
}

PushConnection::PushConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PushConnection::~PushConnection() { impl_->abort(); }

void PushConnection::send(std::string frame) { impl_->send(std::move(frame)); }
void PushConnection::close() { impl_->close(); }
void PushConnection::abort() { impl_->abort(); }

}  // namespace fragtide::webcast
