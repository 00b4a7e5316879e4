/*
 * Turns client failures into named errors, makes clients and takes them down again. Creation
 * checks the library's version before the user id, and both before a client exists. Release drives
 * the caller's event loop itself, because the completions it waits for arrive as handlers on that
 * loop.
 */
#include "receivers/live_client.hpp"

#include <boost/asio/io_context.hpp>

#include <memory>

#include "receivers/tiktok_direct.hpp"

namespace fragtide::receivers {

std::string_view live_failure_name(LiveFailure kind) {
  switch (kind) {
    case LiveFailure::user_offline: return "UserOfflineError";
    case LiveFailure::user_not_found: return "UserNotFoundError";
    case LiveFailure::signature_rate_limit: return "SignatureRateLimitError";
    case LiveFailure::premium_endpoint: return "PremiumEndpointError";
    case LiveFailure::webcast_blocked: return "WebcastBlocked200Error";
    case LiveFailure::sign_api: return "SignAPIError";
    case LiveFailure::age_restricted: return "AgeRestrictedError";
    case LiveFailure::signature_missing_tokens: return "SignatureMissingTokensError";
    case LiveFailure::other: return "LiveClientError";
  }
  return "LiveClientError";
}

// A given type name counts only for `other`: `other` with "ConnectTimeout" keeps that name, while
// user_offline is "UserOfflineError" whatever is passed.
LiveClientError::LiveClientError(LiveFailure kind, const std::string& message, std::string type_name)
    : std::runtime_error(message),
      kind_(kind),
      type_name_(kind == LiveFailure::other && !type_name.empty() ? std::move(type_name)
                                                                   : std::string(live_failure_name(kind))) {}

std::string_view live_event_kind_name(LiveEventKind kind) {
  switch (kind) {
    case LiveEventKind::gift: return "gift";
    case LiveEventKind::like: return "like";
    case LiveEventKind::follow: return "follow";
    default: return "";
  }
}

void require_pinned_version(std::string_view version) {
  if (version != kLiveClientVersion) {
    throw LiveClientError(LiveFailure::other,
                          "TikTok LIVE client " + std::string(version) + " is not the pinned version " +
                              std::string(kLiveClientVersion),
                          "LibraryVersionMismatch");
  }
}

std::shared_ptr<LiveClient> make_client(const std::string& unique_id, const LiveClientLibrary& library) {
  // A library without a `create` function is checked as version "(none)", which never matches, so
  // the empty function below is never called.
  require_pinned_version(library.create ? std::string_view(library.version) : std::string_view("(none)"));
  return library.create(normalize_unique_id(unique_id), LiveClientOptions{});
}

namespace {

// Calls `operation` with a completion flag and runs the loop until it completes or the bound
// passes. The flag is shared so that a late completion after the bound touches nothing freed.
void bounded(boost::asio::io_context& loop, const std::function<void(std::function<void()>)>& operation) {
  // Set by a handler that runs inside the loop below, on this same thread, so a plain bool needs
  // no synchronisation.
  auto done = std::make_shared<bool>(false);
  try {
    operation([done] { *done = true; });
  } catch (...) {
    return;  // a failing disconnect or close is ignored
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!*done && std::chrono::steady_clock::now() < deadline) {
    // An io_context that ran out of work stays stopped, and run_one_until would then return at
    // once without running a handler.
    if (loop.stopped()) loop.restart();
    // Runs at most one handler, so the flag and the deadline are looked at again after each.
    loop.run_one_until(deadline);
  }
}

}  // namespace

void release_client(LiveClient& client, boost::asio::io_context& loop) {
  // The session is closed even when the disconnect threw or ran into its bound. The two waits have
  // separate deadlines, so together they can take about four seconds.
  bounded(loop, [&client](std::function<void()> done) { client.disconnect(std::move(done)); });
  bounded(loop, [&client](std::function<void()> done) { client.close_session(std::move(done)); });
}

}  // namespace fragtide::receivers
