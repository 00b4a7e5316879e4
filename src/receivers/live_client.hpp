#pragma once
// The TikTok LIVE client as the direct receiver sees it: the operations, events, event fields and
// failure kinds it relies on. The webcast layer implements it; tests drive an in-process fake.
//
// Threading contract: `start` is called on the receiver's event loop thread and every handler,
// and the `ended` callback, is invoked on that same loop (posted to the io_context passed to
// `start`). `cancel`, `disconnect` and `close_session` are called on the loop thread too.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace fragtide::receivers {

// Failure kinds of the client that the receiver tells apart; everything else is `other`.
enum class LiveFailure {
  user_offline,              // the user is not live
  user_not_found,            // no such user, or its LIVE information cannot be read
  signature_rate_limit,      // the signing service's rate limit was reached
  premium_endpoint,          // the signing service requires a premium endpoint
  webcast_blocked,           // TikTok refused the WebSocket
  sign_api,                  // the signing service failed
  age_restricted,            // age-restricted LIVE
  signature_missing_tokens,  // the signature came back without tokens
  other,
};

// Type name of a failure kind ("UserOfflineError", ...); `other` has none of its own.
std::string_view live_failure_name(LiveFailure kind);

class LiveClientError : public std::runtime_error {
 public:
  // `type_name` names an `other` failure (for example "ConnectTimeout"); the known kinds use
  // their own names.
  LiveClientError(LiveFailure kind, const std::string& message, std::string type_name = {});
  LiveFailure kind() const { return kind_; }
  const std::string& type_name() const { return type_name_; }

 private:
  LiveFailure kind_;
  std::string type_name_;
};

struct LiveUser {
  std::int64_t id = 0;     // numeric user id; 0 when missing
  std::string nickname;
  std::string display_id;  // the handle
};

struct LiveGift {
  std::int64_t id = 0;
  std::string name;
  std::int64_t type = 0;  // 1: streakable
};

// One gift, like or follow message; members a kind does not carry stay at their zero value.
struct LiveEvent {
  std::int64_t msg_id = 0;  // common header's message id
  LiveUser user;
  std::int64_t count = 0;  // like: likes in this message
  std::int64_t total = 0;  // like: the room's running total
  std::int64_t gift_id = 0;
  std::int64_t repeat_count = 0;  // gift: running count within the streak
  std::int64_t repeat_end = 0;    // gift: 1 on the message that closes a streak
  std::int64_t group_id = 0;      // gift: streak group
  std::optional<LiveUser> to_user;
  std::optional<LiveGift> gift;
};

enum class LiveEventKind { connect, live_end, live_pause, live_unpause, gift, like, follow };

// "gift", "like", "follow" for event kinds; "" otherwise.
std::string_view live_event_kind_name(LiveEventKind kind);

struct LiveStartOptions {
  bool process_initial_data = false;  // events of the connection's first response are skipped
  bool fetch_gift_info = false;       // no gift list download at start
  bool fetch_live_check = true;       // fail with user_offline when the user is not live
};

class LiveClient {
 public:
  using Handler = std::function<void(const LiveEvent&)>;
  // Null for a connection that ended normally, else the failure.
  using Ended = std::function<void(std::exception_ptr failure)>;

  virtual ~LiveClient() = default;
  // One handler per kind; connect and the live state kinds get an empty event.
  virtual void on(LiveEventKind kind, Handler handler) = 0;
  // Starts the connection task on `loop`. `ended` is called exactly once, on the loop, when the
  // task ends (also after `cancel`). May throw instead when it cannot even begin.
  virtual void start(boost::asio::io_context& loop, const LiveStartOptions& options, Ended ended) = 0;
  // Cancels a running connection task; `ended` follows.
  virtual void cancel() = 0;
  // The connected room's id as text; empty before connecting.
  virtual std::string room_id() const = 0;
  // Asks the client to disconnect; `done` is called on the loop when it has.
  virtual void disconnect(std::function<void()> done) = 0;
  // Closes the client's HTTP session; `done` is called on the loop when it has.
  virtual void close_session(std::function<void()> done) = 0;
};

// Makes a client for a normalised TikTok user id. May throw.
using ClientFactory = std::function<std::shared_ptr<LiveClient>(const std::string& unique_id)>;

// Settings every client is made with.
struct LiveClientOptions {
  std::chrono::seconds http_timeout{12};
  bool proxy_from_environment = false;  // never: no proxy or other settings from the environment
  bool library_log_critical_only = true;
};

// A client implementation and the version it reports.
struct LiveClientLibrary {
  std::string version;
  std::function<std::shared_ptr<LiveClient>(const std::string& unique_id, const LiveClientOptions& options)> create;
};

// The one client version the receiver is built against.
inline constexpr std::string_view kLiveClientVersion = "1.0.0";

// Throws LiveClientError of kind `other`, "LibraryVersionMismatch", unless `version` is exactly
// kLiveClientVersion. Every client factory (live connection, gift list) checks it.
void require_pinned_version(std::string_view version);

// Refuses (require_pinned_version) unless the library is exactly kLiveClientVersion; otherwise makes a client for the normalised id with the standard
// options. Throws the id rule's error for a malformed id.
std::shared_ptr<LiveClient> make_client(const std::string& unique_id, const LiveClientLibrary& library);

// Asks the client to disconnect (at most 2 seconds), then closes its HTTP session (at most 2
// seconds), ignoring failures of either. Runs `loop` while waiting; call on the loop thread.
void release_client(LiveClient& client, boost::asio::io_context& loop);

}  // namespace fragtide::receivers
