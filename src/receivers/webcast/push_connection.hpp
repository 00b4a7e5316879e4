#pragma once
// The push WebSocket: TikTok LIVE's channel on the project's WebSocket client, fully asynchronous
// on the receiver's event loop. What is particular to it lives here: wss only, the client's
// User-Agent and cookies in the handshake, binary frames, no pings of our own (TikTok may never
// answer them; heartbeats keep the channel alive), and the names its ends carry for the receiver.
//
// Threads: every member function and callback runs on the loop's thread.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/ws_async_client.hpp"

namespace fragtide::webcast {

struct PushOptions {
  std::string user_agent;
  std::string cookie;   // Cookie header value
  std::string ca_file;  // extra trust anchors; empty: the system store
  std::chrono::milliseconds open_timeout{20000};
  std::chrono::milliseconds idle_timeout{60000};   // nothing received for this long: dropped
  std::chrono::milliseconds close_timeout{1500};   // a close the peer does not answer is cut then
  std::size_t max_message = 4u << 20;
  std::size_t max_send_queue = 64;                 // frames waiting to be written; more are dropped
};

struct PushCallbacks {
  std::function<void()> opened;
  std::function<void(std::string message)> message;
  // Once, after `opened` or instead of it. Null for a normal close (1000, 1001) or a close this
  // side asked for; else a LiveClientError (webcast_blocked for a handshake refusal, other named
  // "ConnectTimeout", "ConnectionLost", "TlsFailed", ...).
  std::function<void(std::exception_ptr failure)> closed;
};

// The failure that the end of a push connection reports to the receiver; null for a normal end.
std::exception_ptr push_failure(const net::WsEnd& end);

class PushConnection {
 public:
  // Starts opening `url` (wss only). Callbacks run on `loop`.
  static std::shared_ptr<PushConnection> open(boost::asio::io_context& loop, const std::string& url,
                                              const PushOptions& options, PushCallbacks callbacks);
  explicit PushConnection(std::shared_ptr<net::WsClient> client);
  ~PushConnection();

  bool send(std::string frame);  // queued; dropped once closing or when the queue is full
  void close();                  // normal close, bounded; `closed` follows with null
  void abort();                  // cuts the connection at once; `closed` is not called any more

 private:
  std::shared_ptr<net::WsClient> client_;
};

}  // namespace fragtide::webcast
