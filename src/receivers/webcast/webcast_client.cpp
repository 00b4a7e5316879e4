/*
 * Runs one connection attempt for one user id, from room lookup to the closed channel. start()
 * hands the blocking work to prepare(), which posts its result to on_prepared(); that opens the
 * push channel, whose callbacks lead to on_opened(), on_message() and finish(). Incoming bytes go
 * through decode_frame() and decode_messages() to dispatch(), and emit() calls the registered
 * handler. Two flags steer the shutdown: ending_ stops traffic while the channel closes, finished_
 * marks the attempt as over. Handlers may call back into the client, so the flags are tested again
 * after calls to them.
 */
#include "receivers/webcast/webcast_client.hpp"

#include <boost/asio/post.hpp>

#include <random>

#include "common/log.hpp"
#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/room_lookup.hpp"
#include "receivers/webcast/signer.hpp"

namespace fragtide::webcast {

namespace asio = boost::asio;
using receivers::LiveClientError;
using receivers::LiveEvent;
using receivers::LiveEventKind;
using receivers::LiveFailure;

namespace {

constexpr std::string_view kLogger = "webcast";

// The shift clears the sign bit and the final OR makes the number odd, so it is never zero: a draw
// of 0 gives 1.
std::int64_t random_enter_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return static_cast<std::int64_t>(random() >> 1) | 1;  // positive, 63 bits
}

// Text that is no number, or does not fit 64 bits, gives 0 instead of an exception; "12ab" gives
// 12, as stoll stops at the first non-digit.
std::int64_t to_int64(const std::string& text) {
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Shared by the client and its helper thread. `io` is cleared (under the mutex) when the client
// goes away, so the helper never posts to a loop that no longer expects it.
struct WebcastClient::Bridge {
  std::mutex mutex;
  asio::io_context* io = nullptr;
  // Atomic because the loop thread sets it while the helper's HTTP calls read it without the
  // mutex.
  std::atomic<bool> cancel{false};

  void post(std::function<void()> action) {
    // Held across the test and the post, so the destructor cannot clear `io` between them.
    // asio::post only queues the action, so it never runs under this lock.
    std::lock_guard lock(mutex);
    if (io) asio::post(*io, std::move(action));
  }
};

struct WebcastClient::Prepared {
  // Test this first: when it is set, the fields below may be empty or half filled.
  std::exception_ptr failure;
  std::string room_id;
  SignedConnection connection;
  std::string cookie_header;
};

WebcastClient::WebcastClient(std::string unique_id, WebcastSettings settings)
    : unique_id_(std::move(unique_id)), settings_(std::move(settings)), bridge_(std::make_shared<Bridge>()) {}

WebcastClient::~WebcastClient() {
  // The flag goes up before the bridge is cut, so a running helper starts giving up at once;
  // whatever it still posts is dropped.
  bridge_->cancel = true;
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->io = nullptr;
  }
  if (push_) push_->abort();
  // The helper only touches the bridge and its own copies: a helper still stuck in a request
  // (it notices the cancel flag within about a second) may finish on its own.
  if (helper_.joinable()) {
    // A std::thread destroyed while joinable terminates the process, so it must be detached or
    // joined here. Joining a running helper would block the loop on its request.
    if (helper_running_) {
      helper_.detach();
    } else {
      helper_.join();
    }
  }
}

// One handler per kind: a second call replaces the first, and an empty handler silences the kind.
void WebcastClient::on(LiveEventKind kind, Handler handler) { handlers_[kind] = std::move(handler); }

void WebcastClient::start(asio::io_context& loop, const receivers::LiveStartOptions& options, Ended ended) {
  // started_ is never reset, so each new attempt needs a new client.
  if (started_) throw LiveClientError(LiveFailure::other, "the client was already started", "AlreadyConnectedError");
  started_ = true;
  loop_ = &loop;
  options_ = options;
  ended_ = std::move(ended);
  {
    std::lock_guard lock(bridge_->mutex);
    // Must be set before the thread starts: post() drops actions while `io` is null, and the
    // result would be lost.
    bridge_->io = &loop;
  }
  helper_running_ = true;
  // The thread gets its own copies and a weak pointer, so it neither reads the client's members
  // nor keeps the client alive.
  helper_ = std::thread(&WebcastClient::prepare, bridge_, weak_from_this(), unique_id_, settings_, options_);
}

// Helper thread: everything that needs blocking HTTP, then one post back to the loop.
void WebcastClient::prepare(std::shared_ptr<Bridge> bridge, std::weak_ptr<WebcastClient> self, std::string unique_id,
                            WebcastSettings settings, receivers::LiveStartOptions options) {
  Prepared prepared;
  // An exception leaving a thread function terminates the process, so every failure travels to the
  // loop inside `prepared`.
  try {
    CookieJar cookies(settings.initial_cookies);
    const std::string device_id = random_device_id();
    const RoomInfo room = find_room(LookupContext{settings, cookies, device_id, &bridge->cancel}, unique_id);
    if (options.fetch_live_check && !room.live()) {
      throw LiveClientError(LiveFailure::user_offline, "@" + unique_id + " is not live");
    }
    prepared.room_id = room.room_id;
    // Signing comes after the live check because the signed URL is short-lived and an offline room
    // needs none.
    prepared.connection = sign_connection(settings, cookies, room.room_id, &bridge->cancel);
    if (!cookies.has("ttwid")) throw LiveClientError(LiveFailure::sign_api, "Sign Error: no ttwid cookie");
    prepared.cookie_header = cookies.header(false);
  } catch (...) {
    prepared.failure = std::current_exception();
  }
  // The weak pointer is locked on the loop, never on the helper, so the helper can't end up
  // destroying the client.
  bridge->post([self, prepared = std::move(prepared)]() mutable {
    if (auto client = self.lock()) client->on_prepared(std::move(prepared));
  });
}

void WebcastClient::on_prepared(Prepared prepared) {
  helper_running_ = false;
  if (helper_.joinable()) helper_.join();  // it has posted its last action and is ending
  // Comes before the finished_ test: close_session() may be waiting although cancel() has already
  // ended the attempt.
  if (close_done_) asio::post(*loop_, std::exchange(close_done_, nullptr));
  if (finished_) return;
  if (prepared.failure) return finish(prepared.failure);

  room_id_ = prepared.room_id;
  // These events reach the handlers before `connect`, as the channel is not open yet.
  if (options_.process_initial_data) dispatch(decode_messages(prepared.connection.first));
  // A handler may have cancelled during dispatch; no channel may be opened then.
  if (finished_) return;

  PushOptions push;
  push.user_agent = settings_.user_agent;
  push.cookie = prepared.cookie_header;
  push.ca_file = settings_.ca_file;
  push.open_timeout = settings_.ws_open_timeout;
  push.idle_timeout = settings_.ws_idle_timeout;
  push.max_message = settings_.max_frame;
  // The client owns push_, so callbacks holding a strong pointer would form a cycle and keep both
  // alive.
  std::weak_ptr<WebcastClient> weak = weak_from_this();
  PushCallbacks callbacks;
  callbacks.opened = [weak] {
    if (auto self = weak.lock()) self->on_opened();
  };
  callbacks.message = [weak](std::string bytes) {
    if (auto self = weak.lock()) self->on_message(std::move(bytes));
  };
  callbacks.closed = [weak](std::exception_ptr failure) {
    if (auto self = weak.lock()) {
      // Queued ahead of the ended callback that finish() posts.
      if (self->disconnect_done_) asio::post(*self->loop_, std::exchange(self->disconnect_done_, nullptr));
      self->finish(std::move(failure));
    }
  };
  push_ = PushConnection::open(*loop_, prepared.connection.push_url, push, std::move(callbacks));
}

void WebcastClient::on_opened() {
  if (finished_) return;
  push_->send(enter_room_frame(to_int64(room_id_), random_enter_id()));
  // Armed before `connect` is emitted, so a handler that cancels finds a timer for finish() to
  // stop.
  arm_heartbeat();
  emit(LiveEventKind::connect);
}

void WebcastClient::arm_heartbeat() {
  if (!heartbeat_) heartbeat_.emplace(*loop_);
  heartbeat_->expires_after(settings_.heartbeat_interval);
  // One wait gives one heartbeat, then re-arms; the first goes out a full interval after opening.
  heartbeat_->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    auto self = weak.lock();
    // Cancelling the timer can't recall an expiry that is already queued; it arrives without an
    // error, so the flags are tested too.
    if (ec || !self || self->finished_ || self->ending_ || !self->push_) return;
    self->push_->send(heartbeat_frame(static_cast<std::uint64_t>(to_int64(self->room_id_)), ++self->heartbeat_sequence_));
    self->arm_heartbeat();
  });
}

void WebcastClient::on_message(std::string bytes) {
  if (finished_ || ending_) return;
  InboundFrame frame;
  try {
    frame = decode_frame(bytes, settings_.max_inflated);
  } catch (const FrameError& e) {
    return count_malformed(e.what());
  }
  if (!frame.has_result) return;  // server heartbeats and the enter-room answer carry nothing for us
  // Acked before decoding and handlers, so neither a bad room message nor a slow handler holds the
  // ack back.
  if (frame.result.need_ack() && !frame.result.internal_ext().empty()) {
    push_->send(ack_frame(frame.log_id, frame.result.internal_ext()));
  }
  const DecodedMessages decoded = decode_messages(frame.result);
  // Counts once per frame: three bad messages in one frame add 1, and the good ones are still
  // dispatched.
  if (decoded.malformed > 0) count_malformed(std::to_string(decoded.malformed) + " room messages do not decode");
  dispatch(decoded);
}

void WebcastClient::dispatch(const DecodedMessages& decoded) {
  for (const RoomMessage& message : decoded.messages) {
    // Tested for each message: in gift, control 3, like, the gift and live_end are emitted and the
    // like is dropped.
    if (finished_ || ending_) return;
    switch (message.kind) {
      case MessageKind::gift: emit(LiveEventKind::gift, message.event); break;
      case MessageKind::like: emit(LiveEventKind::like, message.event); break;
      case MessageKind::follow: emit(LiveEventKind::follow, message.event); break;
      case MessageKind::share: break;  // shares move nothing
      case MessageKind::room_users: viewers_ = message.viewers; break;
      case MessageKind::control:
        if (message.control_action == 1) emit(LiveEventKind::live_pause);
        if (message.control_action == 2) emit(LiveEventKind::live_unpause);
        if (message.control_action == 3 || message.control_action == 4) {
          // The LIVE is over: report it and close the channel; the connection task then ends.
          emit(LiveEventKind::live_end);
          ending_ = true;
          if (push_) push_->close();
        }
        break;
    }
  }
}

void WebcastClient::emit(LiveEventKind kind, const LiveEvent& event) {
  auto it = handlers_.find(kind);
  if (it == handlers_.end() || !it->second) return;
  // A throwing handler must not unwind into the event loop or cost the remaining messages.
  try {
    it->second(event);
  } catch (...) {
    log::error(kLogger, "event handler failed: " + log::current_exception_type());
  }
}

void WebcastClient::count_malformed(const std::string& what) {
  // Only the first one is logged, so a stream of bad frames can't flood the log; the counter goes
  // on.
  if (malformed_++ == 0) log::warning(kLogger, "skipping a malformed push frame (" + what + ")");
}

void WebcastClient::cancel() {
  bridge_->cancel = true;
  if (push_) push_->abort();
  finish(std::make_exception_ptr(LiveClientError(LiveFailure::other, "the connection was cancelled", "Cancelled")));
}

void WebcastClient::finish(std::exception_ptr failure) {
  // The first reason wins; later calls change nothing.
  if (finished_) return;
  finished_ = true;
  if (heartbeat_) heartbeat_->cancel();
  // Posted, so the callback never runs inside the caller's stack. Before start() ended_ is empty,
  // and the null loop_ is not touched.
  if (ended_) asio::post(*loop_, [ended = std::exchange(ended_, nullptr), failure] { ended(failure); });
}

void WebcastClient::disconnect(std::function<void()> done) {
  if (push_ && !finished_) {
    // Kept until the channel's closed callback posts it.
    disconnect_done_ = std::move(done);
    ending_ = true;
    push_->close();
    return;
  }
  if (push_) push_->abort();
  if (loop_) {
    asio::post(*loop_, std::move(done));
  } else {
    // Before start() there is no loop to post to, so the callback runs inside this call.
    done();
  }
}

void WebcastClient::close_session(std::function<void()> done) {
  bridge_->cancel = true;
  if (helper_running_) {
    close_done_ = std::move(done);  // called once the helper thread has let go
    return;
  }
  if (loop_) {
    asio::post(*loop_, std::move(done));
  } else {
    done();
  }
}

receivers::LiveClientLibrary webcast_library(const WebcastSettings& settings) {
  quiet_wire_library_log();
  return receivers::LiveClientLibrary{
      std::string(kClientVersion),
      [settings](const std::string& unique_id, const receivers::LiveClientOptions& options) {
        WebcastSettings s = settings;
        // The receiver's timeout replaces the configured one in this client's copy only.
        s.http_timeout = options.http_timeout;
        return std::make_shared<WebcastClient>(unique_id, std::move(s));
      }};
}

}  // namespace fragtide::webcast
