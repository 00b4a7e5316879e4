#pragma once
// An in-process TikTok LIVE client driven by the test: it connects, emits events, reports the
// LIVE pausing or ending and ends its connection (normally or with a chosen failure) when told.
// Everything it delivers is posted to the loop the receiver started it on, as the real client
// does. After the receiver released it, the controls do nothing.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "receivers/live_client.hpp"

namespace fragtide::fakes {

class FakeLiveClient : public receivers::LiveClient {
 public:
  explicit FakeLiveClient(std::string unique_id) : unique_id_(std::move(unique_id)) {}

  void on(receivers::LiveEventKind kind, Handler handler) override;
  void start(boost::asio::io_context& loop, const receivers::LiveStartOptions& options, Ended ended) override;
  void cancel() override;
  std::string room_id() const override;
  void disconnect(std::function<void()> done) override;
  void close_session(std::function<void()> done) override;

  // Test controls; any thread.
  void connect(const std::string& room_id);
  void emit(receivers::LiveEventKind kind, const receivers::LiveEvent& event = {});
  void end();  // the connection ends normally
  void fail(receivers::LiveFailure kind, const std::string& type_name = {});
  bool wait_started(std::chrono::milliseconds timeout);

  const std::string& unique_id() const { return unique_id_; }
  bool cancelled() const;
  bool released() const;  // disconnected and session closed
  receivers::LiveStartOptions start_options() const;

 private:
  void deliver(std::function<void()> action);  // posts to the loop unless released
  void finish(std::exception_ptr failure);

  const std::string unique_id_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  boost::asio::io_context* loop_ = nullptr;
  std::map<receivers::LiveEventKind, Handler> handlers_;
  Ended ended_;
  receivers::LiveStartOptions options_;
  std::string room_id_;
  bool started_ = false;
  bool cancelled_ = false;
  bool disconnected_ = false;
  bool session_closed_ = false;
};

// Makes FakeLiveClients and keeps every one it made, in order, for the test to drive.
class FakeLiveClientFactory {
 public:
  receivers::ClientFactory factory();
  // The index-th client made (0-based), waiting until it has been started.
  std::shared_ptr<FakeLiveClient> wait_client(std::size_t index, std::chrono::milliseconds timeout);
  std::size_t made() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FakeLiveClient>> clients_;
};

}  // namespace fragtide::fakes
