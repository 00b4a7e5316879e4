/*
 * Lets a test play a LIVE client by hand: connect, emit, end, fail and cancel each wrap a callback
 * in an action, and deliver posts it to the loop that start was given. The action takes its
 * handler under mutex_ and calls it after unlocking, so a handler may call back into the client.
 * Actions sent before start or after disconnect are dropped, so a test first gets a started client
 * from the factory's wait_client.
 */
#include "fakes/fake_live_client.hpp"

#include <boost/asio/post.hpp>

#include <stdexcept>

namespace fragtide::fakes {

using receivers::LiveClientError;
using receivers::LiveEvent;
using receivers::LiveEventKind;

void FakeLiveClient::on(LiveEventKind kind, Handler handler) {
  std::lock_guard lock(mutex_);
  handlers_[kind] = std::move(handler);
}

void FakeLiveClient::start(boost::asio::io_context& loop, const receivers::LiveStartOptions& options, Ended ended) {
  {
    std::lock_guard lock(mutex_);
    loop_ = &loop;
    options_ = options;
    ended_ = std::move(ended);
    started_ = true;
  }
  cv_.notify_all();
}

void FakeLiveClient::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  // Outside the block above, because finish reaches deliver, which locks the same non-recursive
  // mutex.
  finish(std::make_exception_ptr(std::runtime_error("cancelled")));
}

std::string FakeLiveClient::room_id() const {
  std::lock_guard lock(mutex_);
  return room_id_;
}

void FakeLiveClient::disconnect(std::function<void()> done) {
  boost::asio::io_context* loop = nullptr;
  {
    std::lock_guard lock(mutex_);
    disconnected_ = true;
    loop = loop_;
  }
  // Before start there is no loop to post to, so done runs inline on the calling thread.
  if (loop) {
    boost::asio::post(*loop, std::move(done));
  } else {
    done();
  }
}

void FakeLiveClient::close_session(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    session_closed_ = true;
  }
  done();
}

void FakeLiveClient::deliver(std::function<void()> action) {
  std::lock_guard lock(mutex_);
  // Holding the lock while posting: the receiver releases the client before its loop goes away,
  // and a released client posts nothing.
  if (!loop_ || disconnected_) return;
  boost::asio::post(*loop_, std::move(action));
}

void FakeLiveClient::connect(const std::string& room_id) {
  deliver([this, room_id] {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      room_id_ = room_id;
      // For a kind nobody registered, operator[] inserts an empty handler, which the check after
      // the lock skips.
      handler = handlers_[LiveEventKind::connect];
    }
    if (handler) handler(LiveEvent{});
  });
}

void FakeLiveClient::emit(LiveEventKind kind, const LiveEvent& event) {
  deliver([this, kind, event] {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handlers_[kind];
    }
    if (handler) handler(event);
  });
}

void FakeLiveClient::finish(std::exception_ptr failure) {
  deliver([this, failure] {
    Ended ended;
    {
      std::lock_guard lock(mutex_);
      // Taking ended_ out makes the first finish the one that reports: a cancel after end finds
      // nothing to call. A moved-from function has no specified state, hence the explicit nullptr.
      ended = std::move(ended_);
      ended_ = nullptr;
    }
    if (ended) ended(failure);
  });
}

void FakeLiveClient::end() { finish(nullptr); }

void FakeLiveClient::fail(receivers::LiveFailure kind, const std::string& type_name) {
  finish(std::make_exception_ptr(LiveClientError(kind, "fake failure", type_name)));
}

bool FakeLiveClient::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [this] { return started_; });
}

bool FakeLiveClient::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

bool FakeLiveClient::released() const {
  std::lock_guard lock(mutex_);
  return disconnected_ && session_closed_;
}

receivers::LiveStartOptions FakeLiveClient::start_options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

receivers::ClientFactory FakeLiveClientFactory::factory() {
  // The returned function keeps a plain this, so the factory object must outlive it.
  return [this](const std::string& unique_id) {
    auto client = std::make_shared<FakeLiveClient>(unique_id);
    {
      std::lock_guard lock(mutex_);
      clients_.push_back(client);
    }
    cv_.notify_all();
    return client;
  };
}

std::shared_ptr<FakeLiveClient> FakeLiveClientFactory::wait_client(std::size_t index, std::chrono::milliseconds timeout) {
  std::shared_ptr<FakeLiveClient> client;
  {
    std::unique_lock lock(mutex_);
    // Index 1 needs two clients made. This wait and the one for the start each get the full
    // timeout, so 500 ms can become about a second.
    if (!cv_.wait_for(lock, timeout, [&] { return clients_.size() > index; })) return nullptr;
    client = clients_[index];
  }
  return client->wait_started(timeout) ? client : nullptr;
}

std::size_t FakeLiveClientFactory::made() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

}  // namespace fragtide::fakes
