#pragma once
// WebcastClient: our own TikTok LIVE client for one user id, behind the LiveClient interface the
// direct receiver uses. A connection runs in two phases:
//   1. on a helper thread (blocking HTTP): the room lookup and live check, then the signing
//      service's fetch call, which yields the push URL and the cookies;
//   2. on the receiver's event loop (asynchronous): the push WebSocket, entering the room,
//      heartbeats, acks, and decoding room messages into events for the handlers.
// The loop thread never waits on the network. The helper thread reaches the client only by
// posting to the loop, through a bridge that is cut when the client goes away.
//
// Threads: every member function is called on the loop thread, and every handler runs there.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "receivers/live_client.hpp"
#include "receivers/webcast/push_connection.hpp"
#include "receivers/webcast/webcast_settings.hpp"
#include "receivers/webcast/wire_codec.hpp"

namespace fragtide::webcast {

// The version of this client; the receiver refuses any other than the one it was built against.
inline constexpr std::string_view kClientVersion = "1.0.0";

class WebcastClient : public receivers::LiveClient, public std::enable_shared_from_this<WebcastClient> {
 public:
  WebcastClient(std::string unique_id, WebcastSettings settings);
  ~WebcastClient() override;

  void on(receivers::LiveEventKind kind, Handler handler) override;
  void start(boost::asio::io_context& loop, const receivers::LiveStartOptions& options, Ended ended) override;
  void cancel() override;
  std::string room_id() const override { return room_id_; }
  void disconnect(std::function<void()> done) override;
  void close_session(std::function<void()> done) override;

  // Diagnostics, loop thread.
  int malformed_frames() const { return malformed_; }
  std::int64_t viewers() const { return viewers_; }

 private:
  struct Bridge;
  struct Prepared;

  static void prepare(std::shared_ptr<Bridge> bridge, std::weak_ptr<WebcastClient> self, std::string unique_id,
                      WebcastSettings settings, receivers::LiveStartOptions options);
  void on_prepared(Prepared prepared);
  void on_opened();
  void on_message(std::string bytes);
  void dispatch(const DecodedMessages& decoded);
  void emit(receivers::LiveEventKind kind, const receivers::LiveEvent& event = {});
  void arm_heartbeat();
  void count_malformed(const std::string& what);
  void finish(std::exception_ptr failure);

  const std::string unique_id_;
  const WebcastSettings settings_;
  std::map<receivers::LiveEventKind, Handler> handlers_;
  boost::asio::io_context* loop_ = nullptr;
  receivers::LiveStartOptions options_;
  Ended ended_;
  std::shared_ptr<Bridge> bridge_;
  std::thread helper_;
  bool helper_running_ = false;
  std::function<void()> close_done_;       // close_session waiting for the helper thread
  std::function<void()> disconnect_done_;  // disconnect waiting for the push channel to close
  std::shared_ptr<PushConnection> push_;
  std::optional<boost::asio::steady_timer> heartbeat_;
  std::uint64_t heartbeat_sequence_ = 0;
  std::string room_id_;
  std::int64_t viewers_ = 0;
  int malformed_ = 0;
  bool started_ = false;
  bool finished_ = false;
  bool ending_ = false;  // the LIVE ended: the channel is being closed
};

// A client library over WebcastClient with these settings, for the receiver's make_client.
// Called at start-up; it also quiets the protobuf library's own log.
receivers::LiveClientLibrary webcast_library(const WebcastSettings& settings);

}  // namespace fragtide::webcast
