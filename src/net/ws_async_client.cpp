/*
 * Runs a WebSocket client connection as a chain of Asio handlers: resolve, connect, TLS where
 * wanted, upgrade, then a read loop beside queued writes and pings. The URL's scheme selects plain
 * or TLS at open, and both variants share one template. The asynchronous handlers hold a shared
 * pointer to the connection, so it outlives its pending operations. No lock guards the shared
 * flags, so calls and handlers must not overlap in time. The causes of an end meet in one record,
 * which the ended callback gets once the read and the closing handshake have finished; an abort
 * reports nothing.
 */
#include "net/ws_async_client.hpp"
#include "net/system_trust.hpp"

#include <openssl/err.h>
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

#include <algorithm>
#include <deque>
#include <type_traits>

namespace fragtide::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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
    case WsFailure::idle_timeout: return "IdleTimeout";
  }
  return "WsError";
}

WsError::WsError(WsFailure failure, const std::string& detail)
    : std::runtime_error(std::string(failure_name(failure)) + (detail.empty() ? "" : ": " + detail)),
      failure_(failure) {}

std::optional<std::string> WsEnd::upgrade_header(std::string_view name) const {
  for (const auto& [key, value] : upgrade_headers) {
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;

// A closing handshake Beast has not ended by close_timeout is cut this much later; the margin
// only guards against a close that never completes.
constexpr auto kCloseMargin = std::chrono::milliseconds(500);

struct Target {
  std::string error;  // non-empty: the URL is unusable, and why
  bool tls = false;
  std::string host;
  std::string port;
  std::string path;  // path and query, at least "/"
};

// Splits the URL into what the resolver, the TLS check and the upgrade request need. A failure is
// returned in `error` rather than thrown, so that it can later reach the ended callback. A
// fragment is not carried over. With wss, no port, an empty path and the query x=1, the result is
// port 443 and path "/?x=1".
Target parse_target(const std::string& url, bool tls_only) {
  Target t;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    t.error = "not a URI";
    return t;
  }
  const auto scheme = parsed->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws" || tls_only) {
    t.error = tls_only ? "scheme must be wss" : "scheme must be ws or wss";
    return t;
  }
  t.host = std::string(parsed->encoded_host());
  if (t.host.empty()) {
    t.error = "no host";
    return t;
  }
  // The brackets belong to the URL syntax only: "[::1]" becomes "::1", the form make_address and
  // the resolver take.
  if (t.host.size() > 2 && t.host.front() == '[' && t.host.back() == ']') {
    t.host = t.host.substr(1, t.host.size() - 2);  // IPv6 literal
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.path = std::string(parsed->encoded_path());
  if (t.path.empty()) t.path = "/";
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  return t;
}

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::unique_ptr<asio::ssl::context> make_tls_context() {
  using Context = asio::ssl::context;
  auto ctx = std::make_unique<Context>(Context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_peer);
  ctx->set_options(Context::default_workarounds | Context::no_sslv2 | Context::no_sslv3 | Context::no_tlsv1 |
                   Context::no_tlsv1_1);
  return ctx;
}

}  // namespace

// Plain and TLS connections share this interface; see Connection below.
class WsClient::Impl {
 public:
  virtual ~Impl() = default;
  virtual void start(const Target& target) = 0;
  virtual bool send(std::string frame) = 0;
  virtual void close(std::uint16_t code, std::string reason) = 0;
  virtual void abort() = 0;
  virtual void pause_reading() = 0;
  virtual void resume_reading() = 0;
};

namespace {

// One connection, from opening to report. opened_ is set once the upgrade succeeds, closing_ when
// this side asks to close, end_ when the first cause is recorded and reported_ when the owner is
// told. None of them is reset, so an object serves a single connection. aborted_ overrides the
// rest and suppresses further callbacks.
template <class NextLayer>
class Connection final : public WsClient::Impl, public std::enable_shared_from_this<Connection<NextLayer>> {
  static constexpr bool kTls = !std::is_same_v<NextLayer, beast::tcp_stream>;

 public:
  Connection(asio::io_context& io, WsSettings settings, WsCallbacks callbacks)
      : settings_(std::move(settings)),
        callbacks_(std::move(callbacks)),
        tls_(kTls ? make_tls_context() : nullptr),
        resolver_(io),
        timer_(io),
        ping_timer_(io),
        pong_deadline_(io),
        ws_(make_stream(io, tls_.get())) {}

  // Posted by open, so close or abort may have been called before it runs.
  void start(const Target& target) override {
    if (aborted_) return;  // never opens a socket
    if (closing_) return end_now(WsFailure::closed_locally, "closed by this side");
    if (!target.error.empty()) return end_now(WsFailure::invalid_url, target.error);
    host_ = target.host;
    if constexpr (kTls) {
      try {
        // The stream already exists, but OpenSSL looks up issuers in the context's store during
        // the handshake, so roots added now still count. A ca_file that cannot be loaded ends the
        // attempt before any network step.
        add_system_roots(tls_->native_handle());
        if (!settings_.ca_file.empty()) tls_->load_verify_file(settings_.ca_file);
      } catch (const std::exception& e) {
        return end_now(WsFailure::tls_failed, e.what());
      }
    }
    open_deadline_ = Clock::now() + settings_.open_timeout;
    timer_.expires_at(open_deadline_);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      // Cancelling a timer does not recall a handler already queued, so the state is checked as
      // well as ec.
      if (ec || self->opened_ || self->end_ || self->aborted_) return;
      self->timed_out_ = true;
      self->cut();
    });
    const bool default_port = target.port == (kTls ? "443" : "80");
    const std::string host_header = default_port ? target.host : target.host + ":" + target.port;
    resolver_.async_resolve(target.host, target.port,
                            [self = this->shared_from_this(), host_header, path = target.path](
                                beast::error_code ec, tcp::resolver::results_type results) {
      // A stop may come after the lookup succeeded but before this handler ran, when there was
      // nothing left to cancel. Without the stopping() check a socket would be opened after close
      // or abort.
      if (ec || self->stopping()) return self->open_failed(ec, WsFailure::resolve_failed);
      beast::get_lowest_layer(self->ws_).async_connect(
          results, [self, host_header, path](beast::error_code ec2, const tcp::endpoint&) {
            if (ec2 || self->stopping()) {
              return self->open_failed(
                  ec2, ec2 == asio::error::connection_refused ? WsFailure::connection_refused : WsFailure::connection_lost);
            }
            self->tls_handshake([self, host_header, path] { self->upgrade(host_header, path); });
          });
    });
  }

  // False means the frame was not taken: not open yet, ending, or queue full. The frame being
  // written counts too, so with max_send_queue 2 one may be on the wire and one waiting, and a
  // third is refused.
  bool send(std::string frame) override {
    if (!opened_ || closing_ || end_ || aborted_) return false;
    if (send_queue_.size() >= settings_.max_send_queue) return false;
    send_queue_.push_back(std::move(frame));
    if (!writing_) write_next();
    return true;
  }

  void close(std::uint16_t code, std::string reason) override {
    if (closing_ || end_ || aborted_) return;
    closing_ = true;
    // Frames not yet on the wire are dropped; the one being written must outlive its write.
    send_queue_.erase(send_queue_.begin() + (writing_ ? 1 : 0), send_queue_.end());
    if (!opened_) {
      // The step under way then fails, or start finds closing_ set; either way the end becomes
      // closed_locally.
      cut();  // still opening: nothing to close politely
      return;
    }
    ping_timer_.cancel();
    pong_deadline_.cancel();
    set_timeouts(settings_.close_timeout, std::chrono::milliseconds(0));
    // With a close_timeout of 5000 ms, Beast's own limit comes first and this guard cuts the
    // socket at 5500 ms.
    timer_.expires_after(settings_.close_timeout + kCloseMargin);
    timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->reported_ || self->aborted_) return;
      self->cut_on_close_ = true;
      self->cut();
    });
    close_in_flight_ = true;
    ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                    [self = this->shared_from_this()](beast::error_code ec) {
                      self->close_in_flight_ = false;
                      // These errors are ordinary ways for a close to finish, or the result of our
                      // own cut, and are not passed on as close_error.
                      if (ec && ec != asio::error::operation_aborted && ec != websocket::error::closed &&
                          ec != beast::error::timeout && !self->cut_on_close_) {
                        self->close_error_ = ec.message();
                      }
                      self->record(WsFailure::closed_locally, "closed by this side");
                      self->maybe_report();
                    });
  }

  // Drops the socket without a closing handshake. Handlers woken by cut find aborted_ set and run
  // no callback.
  void abort() override {
    if (aborted_) return;
    aborted_ = true;
    cut();
  }

  // A read already pending is not cancelled, so one more message may still be delivered before
  // read_next stops.
  void pause_reading() override { paused_ = true; }

  void resume_reading() override {
    if (!paused_) return;
    paused_ = false;
    read_next();
  }

 private:
  static websocket::stream<NextLayer> make_stream(asio::io_context& io, asio::ssl::context* tls) {
    if constexpr (kTls) {
      return websocket::stream<NextLayer>(io, *tls);
    } else {
      (void)tls;
      return websocket::stream<NextLayer>(io);
    }
  }

  template <class Next>
  void tls_handshake(Next next) {
    if constexpr (!kTls) {
      next();
    } else {
      auto& stream = ws_.next_layer();
      // SNI takes host names only; an address literal is verified against the certificate's IP.
      if (!is_ip_literal(host_) && !SSL_set_tlsext_host_name(stream.native_handle(), host_.c_str())) {
        return end_now(WsFailure::tls_failed, "cannot set the server name");
      }
      stream.set_verify_mode(asio::ssl::verify_peer);
      stream.set_verify_callback(asio::ssl::host_name_verification(host_));
      stream.async_handshake(asio::ssl::stream_base::client,
                             [self = this->shared_from_this(), next = std::move(next)](beast::error_code ec) {
                               if (ec || self->stopping()) return self->open_failed(ec, WsFailure::tls_failed);
                               next();
                             });
    }
  }

  void upgrade(const std::string& host_header, const std::string& path) {
    beast::get_lowest_layer(ws_).expires_never();  // the stream keeps its own deadlines from here on
    // Beast gets what is left of the opening time: with 10 s allowed and 3 s used, 7 s. At least 1
    // ms is passed, since a deadline just missed would give zero or a negative duration.
    set_timeouts(std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            open_deadline_ - Clock::now())),
                 std::chrono::milliseconds(0));
    ws_.read_message_max(settings_.max_message);
    ws_.set_option(websocket::stream_base::decorator(
        [ua = settings_.user_agent, headers = settings_.headers](websocket::request_type& request) {
          request.set(beast::http::field::user_agent, ua);
          for (const auto& [name, value] : headers) request.set(name, value);
        }));
    ws_.async_handshake(response_, host_header, path, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return self->upgrade_failed(ec);
      self->on_open();
    });
  }

  // Keeps status and headers of the refusal, such as a 403, for the report. They are left out
  // after our own close or a timeout, as the end is then not handshake_rejected.
  void upgrade_failed(const beast::error_code& ec) {
    if (ec == websocket::error::upgrade_declined && !closing_ && !timed_out_) {
      refused_status_ = response_.result_int();
      for (const auto& field : response_) {
        refused_headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
    }
    open_failed(ec, WsFailure::handshake_rejected);
  }

  // The opening was stopped by close, abort or its deadline while a step was under way.
  bool stopping() const { return closing_ || aborted_ || timed_out_; }

  // `stage` names the step that failed unless the open was stopped or timed out meanwhile.
  void open_failed(const beast::error_code& ec, WsFailure stage) {
    // Our own close is tested first: cut makes the step fail with an error that would otherwise be
    // taken for the cause. After an abort this falls through to end_now, where maybe_report stays
    // silent.
    if (closing_) return end_now(WsFailure::closed_locally, "closed by this side");
    if (timed_out_ || ec == beast::error::timeout) {
      return end_now(WsFailure::open_timeout, "no answer within the opening timeout");
    }
    end_now(stage, ec.message());
  }

  void on_open() {
    if (stopping()) return open_failed({}, WsFailure::handshake_rejected);
    opened_ = true;
    timer_.cancel();
    set_timeouts(settings_.close_timeout, settings_.idle_timeout);
    ws_.binary(settings_.binary);
    // Beast calls this while a read processes frames, so a pong is noticed only during a read.
    // Pings carry no payload, so any pong counts as the answer. `this` is captured plainly because
    // the callback is stored in ws_, which this object owns; a shared pointer would keep the
    // object alive through itself.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        awaiting_pong_ = false;
        pong_deadline_.cancel();
      }
    });
    // opened_ is already set, so the callback may send; no message can precede it, as the first
    // read starts afterwards.
    if (callbacks_.opened) callbacks_.opened();
    read_next();
    arm_ping();
  }

  // A zero idle timeout means none; the handshake timeout also bounds the closing handshake.
  void set_timeouts(std::chrono::milliseconds handshake, std::chrono::milliseconds idle) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshake;
    timeouts.idle_timeout = idle.count() > 0 ? beast::websocket::stream_base::duration(idle)
                                              : websocket::stream_base::none();
    timeouts.keep_alive_pings = false;  // pings, when wanted, are this client's own (arm_ping)
    ws_.set_option(timeouts);
  }

  // Starts the next read unless one is pending, reading is paused or the connection has ended. The
  // early return goes through maybe_report because an end recorded in the meantime may have been
  // waiting for the last read.
  void read_next() {
    if (reading_ || paused_ || end_ || aborted_) return maybe_report();
    reading_ = true;
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      if (self->aborted_) return;
      if (ec) {
        self->record(self->classify_read_error(ec), ec.message());
        return self->maybe_report();
      }
      std::string message = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (self->callbacks_.message) self->callbacks_.message(std::move(message));
      self->read_next();
    });
  }

  // The order matters: an oversized message is named as such even while closing, and after our own
  // close the peer's answering close frame must not count as closed_by_peer. The close code is
  // therefore filled in only for closed_by_peer.
  WsFailure classify_read_error(const beast::error_code& ec) {
    if (ec == websocket::error::message_too_big) return WsFailure::message_too_big;
    if (closing_) return WsFailure::closed_locally;
    if (ec == websocket::error::closed) {
      close_code_ = ws_.reason().code;
      return WsFailure::closed_by_peer;
    }
    if (ec == beast::error::timeout) return WsFailure::idle_timeout;
    return WsFailure::connection_lost;
  }

  void write_next() {
    if (send_queue_.empty() || closing_ || end_ || aborted_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // The buffer points into the queued string, so the front element stays until completion;
    // appending to a deque does not move it. The handler then starts the next write, which keeps
    // to one write at a time as Beast requires.
    ws_.async_write(asio::buffer(send_queue_.front()), [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->send_queue_.pop_front();
      if (ec) {
        self->writing_ = false;
        return;  // the pending read reports the broken connection
      }
      self->write_next();
    });
  }

  // Re-arms itself every ping_interval but sends nothing while a pong is awaited. With an interval
  // of 10 s and a pong_timeout of 25 s, an unanswered ping at 10 s lets the ticks at 20 s and 30 s
  // pass, and the deadline falls at 35 s.
  void arm_ping() {
    if (settings_.ping_interval.count() <= 0) return;
    ping_timer_.expires_after(settings_.ping_interval);
    ping_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || self->aborted_ || self->end_ || self->closing_) return;
      // Beast allows one ping at a time, hence ping_in_flight_ besides awaiting_pong_: a pong may
      // arrive before the ping's own handler has run.
      if (!self->awaiting_pong_ && !self->ping_in_flight_) {
        self->awaiting_pong_ = true;
        self->ping_in_flight_ = true;
        self->ws_.async_ping({}, [self](beast::error_code) { self->ping_in_flight_ = false; });
        self->pong_deadline_.expires_after(self->settings_.pong_timeout);
        self->pong_deadline_.async_wait([self](beast::error_code ec2) {
          if (ec2 || self->aborted_ || !self->awaiting_pong_ || self->end_) return;
          // Recorded here so that the read broken by cut cannot claim connection_lost as the
          // cause. If that read is pending, its handler calls maybe_report again and the report
          // goes out then.
          self->record(WsFailure::pong_timeout, "no pong within the deadline");
          self->cut();
          self->maybe_report();
        });
      }
      self->arm_ping();
    });
  }

  // The first cause of the end wins.
  void record(WsFailure failure, std::string detail) {
    if (end_) return;
    end_ = WsEnd{};
    end_->failure = failure;
    end_->detail = std::move(detail);
    ping_timer_.cancel();
    pong_deadline_.cancel();
  }

  void end_now(WsFailure failure, std::string detail) {
    record(failure, std::move(detail));
    maybe_report();
  }

  // Reports the end once nothing of the connection is pending any more.
  void maybe_report() {
    // A pending read or close holds the report back; their handlers call here again.
    if (!end_ || reported_ || aborted_ || reading_ || close_in_flight_) return;
    // Set before the callback, so a call from it back into the connection cannot report twice.
    reported_ = true;
    cut();
    end_->opened = opened_;
    end_->close_requested = closing_;
    end_->close_code = close_code_;
    end_->upgrade_status = refused_status_;
    end_->upgrade_headers = std::move(refused_headers_);
    end_->close_error = close_error_;
    auto ended = std::move(callbacks_.ended);
    if (ended) ended(*end_);
  }

  // Cancels the lookup and the timers and closes the TCP socket without a close frame or TLS
  // shutdown. Pending operations fail, and their handlers still run. It may be called at any stage
  // and repeatedly: without an open socket it stops after the cancellations.
  void cut() {
    beast::error_code ignored;
    resolver_.cancel();
    timer_.cancel();
    ping_timer_.cancel();
    pong_deadline_.cancel();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  WsSettings settings_;
  WsCallbacks callbacks_;
  std::unique_ptr<asio::ssl::context> tls_;  // TLS connections only; created before the stream using it
  tcp::resolver resolver_;
  asio::steady_timer timer_;  // the opening deadline, later the closing guard
  asio::steady_timer ping_timer_;
  asio::steady_timer pong_deadline_;
  websocket::stream<NextLayer> ws_;

  // Opening.
  std::string host_;
  Clock::time_point open_deadline_;
  bool timed_out_ = false;
  websocket::response_type response_;
  unsigned refused_status_ = 0;
  WsHeaders refused_headers_;
  bool opened_ = false;

  // Reading, writing, pinging.
  beast::flat_buffer buffer_;
  bool reading_ = false;
  bool paused_ = false;
  std::deque<std::string> send_queue_;  // the front one is being written while writing_
  bool writing_ = false;
  bool awaiting_pong_ = false;
  bool ping_in_flight_ = false;

  // Ending.
  bool closing_ = false;
  bool close_in_flight_ = false;
  bool cut_on_close_ = false;
  std::string close_error_;
  std::uint16_t close_code_ = 0;
  // Set once a cause is known, though the report may still be waiting for a handler.
  std::optional<WsEnd> end_;
  bool reported_ = false;
  bool aborted_ = false;
};

}  // namespace

// Even an unusable URL yields a client: start is posted to the io_context, so the error arrives
// through ended instead of from this call.
std::shared_ptr<WsClient> WsClient::open(asio::io_context& io, const std::string& url, WsSettings settings,
                                         WsCallbacks callbacks) {
  Target target = parse_target(url, settings.tls_only);
  std::shared_ptr<Impl> impl;
  if (target.tls) {
    impl = std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(io, std::move(settings),
                                                                             std::move(callbacks));
  } else {
    impl = std::make_shared<Connection<beast::tcp_stream>>(io, std::move(settings), std::move(callbacks));
  }
  asio::post(io, [impl, target = std::move(target)] { impl->start(target); });
  return std::make_shared<WsClient>(impl);
}

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Pending handlers may keep the connection object alive beyond this point, but after the abort
// they run no callback.
WsClient::~WsClient() { impl_->abort(); }

bool WsClient::send(std::string frame) { return impl_->send(std::move(frame)); }
void WsClient::close(std::uint16_t code, std::string reason) { impl_->close(code, std::move(reason)); }
void WsClient::abort() { impl_->abort(); }
void WsClient::pause_reading() { impl_->pause_reading(); }
void WsClient::resume_reading() { impl_->resume_reading(); }

}  // namespace fragtide::net
