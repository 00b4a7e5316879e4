#pragma once
// Blocking WebSocket client (ws:// and wss://) for background workers that do blocking I/O on a
// thread of their own: the asynchronous client (net/ws_async_client.hpp) driven on an io_context
// the connection owns. Only the owning thread calls `receive` and `close`. `interrupt` may be
// called from any thread: it is posted to the connection's executor and takes effect the next
// time the owner waits for a message.
//
// The connection never sends data frames. Received messages are read ahead into a bounded queue
// (options.max_queue); when the queue is full, reading pauses until the owner takes a message.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "net/ws_async_client.hpp"

namespace fragtide::net {

// The blocking connection's settings; the defaults suit a relay on the local network.
using WsOptions = WsSettings;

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
  // Owner thread. The same with a close code and reason for the peer.
  void close(std::uint16_t code, const std::string& reason);
  // Any thread. Starts a normal close; the owner's next `receive` then fails with
  // closed_locally. Never blocks.
  void interrupt();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::net
