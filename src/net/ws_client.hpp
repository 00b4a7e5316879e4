#pragma once
// Outgoing WebSocket client (ws:// and wss://) for background workers that do blocking I/O on a
// thread of their own. Each connection owns its io_context; only the owning thread calls
// `receive` and `close`. `interrupt` may be called from any thread: it is posted to the
// connection's executor and takes effect the next time the owner waits for a message.
//
// Per connection at most one read, one ping and one close are in flight (the client never sends
// data frames). Received messages are read ahead into a bounded queue; when the queue is full,
// reading pauses until the owner takes a message.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fragtide::net {

struct WsOptions {
  std::chrono::milliseconds open_timeout{2000};    // TCP connect, TLS and opening handshake
  std::chrono::milliseconds close_timeout{1000};   // closing handshake
  std::chrono::milliseconds ping_interval{20000};  // keep-alive ping period
  std::chrono::milliseconds pong_timeout{20000};   // a ping not answered by then fails
  std::size_t max_message = 1048576;               // a larger message fails the connection
  std::size_t max_queue = 64;                      // messages read ahead of the owner
  std::string user_agent = "fragtide";
  // There is no proxy setting: connections always go straight to the host of the URL, whatever
  // the environment says.
};

// Why a connection could not be opened or ended. `type_name()` is the short name shown to the
// creator ("ConnectionRefused", "OpenTimeout", ...); what() adds detail for logs.
enum class WsFailure {
  invalid_url,
  resolve_failed,
  connection_refused,
  open_timeout,
  tls_failed,
  handshake_rejected,
  connection_lost,
  closed_by_peer,
  closed_locally,
  pong_timeout,
  message_too_big,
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

class WsConnection {
 public:
  class Impl;

  // Opens a connection; blocks for at most options.open_timeout. Throws WsError.
  static std::shared_ptr<WsConnection> connect(const std::string& url, const WsOptions& options);

  explicit WsConnection(std::unique_ptr<Impl> impl);
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // Owner thread. Waits up to `timeout` for one message (text or binary, as bytes); nullopt when
  // none came. Throws WsError once the connection has failed or been closed.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // Owner thread. Normal close (1000). A peer that does not complete the closing handshake within
  // options.close_timeout is dropped without an error; an I/O failure while closing throws
  // WsError. Closing an already failed or closed connection does nothing.
  void close();
  // Any thread. Starts a normal close; the owner's next `receive` then fails with
  // closed_locally. Never blocks.
  void interrupt();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::net
