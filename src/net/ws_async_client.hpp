#pragma once
// The outgoing WebSocket client (ws:// and wss://), asynchronous on an io_context the caller
// runs. Both the blocking WsConnection (net/ws_client.hpp) and the TikTok LIVE push channel are
// built on it; they differ only in settings and in how they name the end of a connection.
//
// It resolves, connects, verifies TLS (system store plus an optional extra CA file, host name
// checked), upgrades with the configured headers, then reads messages and hands each to the
// `message` callback, writes queued frames one at a time, pings if asked to, and reports exactly
// once how the connection ended.
//
// Threads: every member function and callback runs on the io_context's thread. The client keeps
// itself alive while operations are pending; dropping the handle aborts it.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fragtide::net {

using WsHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsSettings {
  std::chrono::milliseconds open_timeout{2000};    // resolve, TCP connect, TLS and upgrade together
  std::chrono::milliseconds close_timeout{1000};   // closing handshake; the peer is then dropped
  std::chrono::milliseconds idle_timeout{0};       // nothing received this long fails; 0: never
  std::chrono::milliseconds ping_interval{20000};  // keep-alive ping period; 0: no pings
  std::chrono::milliseconds pong_timeout{20000};   // a ping not answered by then fails
  std::size_t max_message = 1048576;               // a larger message fails the connection
  std::size_t max_queue = 64;                      // blocking API: messages read ahead of the owner
  std::size_t max_send_queue = 64;                 // frames not yet written; more are refused
  bool binary = false;                             // frames are sent as binary, else as text
  bool tls_only = false;                           // a ws:// URL is refused as invalid
  std::string user_agent = "fragtide";
  WsHeaders headers;                               // extra upgrade request headers (Cookie, ...)
  std::string ca_file;                             // extra trust anchors (PEM); empty: system store only
  // There is no proxy setting: connections always go straight to the host of the URL, whatever
  // the environment says.
};

// Why a connection could not be opened or ended. `failure_name` is the short name shown to the
// creator ("ConnectionRefused", "OpenTimeout", ...).
enum class WsFailure {
  invalid_url,
  resolve_failed,
  connection_refused,
  open_timeout,
  tls_failed,
  handshake_rejected,
  connection_lost,  // also: a TCP connect that failed other than by refusal
  closed_by_peer,
  closed_locally,
  pong_timeout,
  message_too_big,
  idle_timeout,
};

std::string_view failure_name(WsFailure failure);

class WsError : public std::runtime_error {
 public:
  WsError(WsFailure failure, const std::string& detail);
  WsFailure failure() const { return failure_; }
  std::string_view type_name() const { return failure_name(failure_); }

 private:
  WsFailure failure_;
};

// How a connection ended. The first cause wins: a close this side asked for is closed_locally
// unless a pong deadline or an oversized message came first.
struct WsEnd {
  WsFailure failure = WsFailure::closed_locally;
  std::string detail;         // what failed, for logs
  bool opened = false;           // the upgrade had succeeded
  bool close_requested = false;  // this side had asked to close (or stop opening)
  std::uint16_t close_code = 0;  // closed_by_peer: the peer's close code
  unsigned upgrade_status = 0;   // handshake_rejected by an HTTP answer other than 101: its status
  WsHeaders upgrade_headers;     // ... and its headers
  std::string close_error;       // a close this side asked for failed with an I/O error: why

  // The value of a header of the refused upgrade (names compare case-insensitively).
  std::optional<std::string> upgrade_header(std::string_view name) const;
};

struct WsCallbacks {
  std::function<void()> opened;
  std::function<void(std::string message)> message;  // text or binary, as bytes
  std::function<void(const WsEnd& end)> ended;       // once, after `opened` or instead of it
};

class WsClient {
 public:
  class Impl;
  // Starts opening `url` on `io`; no callback runs inside `open`.
  static std::shared_ptr<WsClient> open(boost::asio::io_context& io, const std::string& url, WsSettings settings,
                                        WsCallbacks callbacks);
  explicit WsClient(std::shared_ptr<Impl> impl);
  ~WsClient();  // aborts
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Queues a frame. false, and the frame is dropped, when not open, closing, or when
  // settings.max_send_queue frames are already waiting.
  bool send(std::string frame);
  // Closes with a code and reason, bounded by settings.close_timeout; while still opening, stops
  // the opening. `ended` follows (closed_locally unless something failed first).
  void close(std::uint16_t code = 1000, std::string reason = {});
  // Cuts the connection at once; no callback runs any more.
  void abort();
  // Flow control: no further message is read until `resume_reading`.
  void pause_reading();
  void resume_reading();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fragtide::net
