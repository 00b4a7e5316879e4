#pragma once
// The push WebSocket over TLS, fully asynchronous on the receiver's event loop: nothing here
// blocks the loop. It opens the connection with the client's User-Agent and cookies, reads
// binary messages, writes queued frames one at a time, and reports exactly once how it ended.
//
// Threads: every member function and callback runs on the loop's thread. The object keeps
// itself alive (shared_from_this) while operations are pending.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace fragtide::webcast {

struct PushOptions {
  std::string user_agent;
  std::string cookie;   // Cookie header value
  std::string ca_file;  // extra trust anchors; empty: the system store
  std::chrono::milliseconds open_timeout{20000};
  std::chrono::milliseconds idle_timeout{60000};  // nothing received for this long: dropped
  std::size_t max_message = 4u << 20;
};

struct PushCallbacks {
  std::function<void()> opened;
  std::function<void(std::string message)> message;
  // Once, after `opened` or instead of it. Null for a normal close (1000, 1001) or a close this
  // side asked for; else a LiveClientError (webcast_blocked for a handshake refusal, other named
  // "ConnectTimeout", "ConnectionLost", "TlsFailed", ...).
  std::function<void(std::exception_ptr failure)> closed;
};

class PushConnection : public std::enable_shared_from_this<PushConnection> {
 public:
  class Impl;
  // Starts opening `url` (wss only). Callbacks run on `loop`.
  static std::shared_ptr<PushConnection> open(boost::asio::io_context& loop, const std::string& url,
                                              const PushOptions& options, PushCallbacks callbacks);
  explicit PushConnection(std::shared_ptr<Impl> impl);
  ~PushConnection();

  void send(std::string frame);  // queued; dropped once closing
  void close();                  // normal close, bounded; `closed` follows with null
  void abort();                  // cuts the connection at once; `closed` is not called any more

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fragtide::webcast
