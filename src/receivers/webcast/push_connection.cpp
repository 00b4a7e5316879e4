/*
 * Adapts the general WebSocket client to the push channel. open converts the options into client
 * settings and hands over the caller's callbacks; opened and message pass straight through, while
 * the end of the connection first goes through push_failure, which turns it into null or a named
 * exception. After that the object only forwards to the client it holds.
 */
#include "receivers/webcast/push_connection.hpp"

#include "receivers/live_client.hpp"

namespace fragtide::webcast {

using net::WsFailure;
using receivers::LiveClientError;
using receivers::LiveFailure;

namespace {

std::exception_ptr failure(const std::string& type_name, const std::string& detail) {
  return std::make_exception_ptr(LiveClientError(LiveFailure::other, type_name + ": " + detail, type_name));
}

net::WsSettings push_settings(const PushOptions& options) {
  net::WsSettings settings;
  settings.open_timeout = options.open_timeout;
  settings.close_timeout = options.close_timeout;
  settings.idle_timeout = options.idle_timeout;
  settings.ping_interval = std::chrono::milliseconds(0);
  settings.max_message = options.max_message;
  settings.max_send_queue = options.max_send_queue;
  settings.binary = true;
  settings.tls_only = true;
  settings.user_agent = options.user_agent;
  if (!options.cookie.empty()) settings.headers.emplace_back("Cookie", options.cookie);
  settings.ca_file = options.ca_file;
  return settings;
}

}  // namespace

std::exception_ptr push_failure(const net::WsEnd& end) {
  // Tested before the failure kind: once this side has asked to close, whatever error the closing
  // produced still counts as a normal end.
  if (end.close_requested) return nullptr;
  switch (end.failure) {
    case WsFailure::closed_locally:
      return nullptr;
    case WsFailure::invalid_url:
      return failure("WebsocketURLMissingError", "the push server is not a wss:// URL");
    case WsFailure::open_timeout:
      return failure("ConnectTimeout", "no answer in time");
    case WsFailure::connection_refused:
    case WsFailure::connection_lost:
      // The same socket error gets its name from the phase: before the connection opened it is
      // ConnectFailed, afterwards ConnectionLost.
      if (!end.opened) return failure("ConnectFailed", end.detail);
      return failure("ConnectionLost", end.detail);
    case WsFailure::handshake_rejected:
      if (end.upgrade_status == 0) return failure("HandshakeRejected", end.detail);
      if (const auto status = end.upgrade_header("Handshake-Status")) {
        // TikTok refuses with HTTP 200 and its reason in the handshake headers.
        const std::string reason = *status + " " + end.upgrade_header("Handshake-Msg").value_or("");
        // A Handshake-Status of 415 with the message "blocked" gives "WebSocket refused: 415
        // blocked"; the kind webcast_blocked keeps this apart from a plain HTTP refusal, which is
        // of kind other.
        return std::make_exception_ptr(LiveClientError(LiveFailure::webcast_blocked, "WebSocket refused: " + reason));
      }
      return failure("HandshakeRejected", "HTTP " + std::to_string(end.upgrade_status));
    case WsFailure::closed_by_peer:
      if (end.close_code == 1000 || end.close_code == 1001) return nullptr;  // normal, going away
      return failure("ConnectionClosed", "closed by TikTok with code " + std::to_string(end.close_code));
    case WsFailure::idle_timeout:
      return failure("ConnectionStalled", "nothing received in time");
    case WsFailure::message_too_big:
      return failure("MessageTooBig", "a message passed the limit");
    default:
      // The remaining kinds carry the WebSocket client's own name for them.
      return failure(std::string(net::failure_name(end.failure)), end.detail);
  }
}

std::shared_ptr<PushConnection> PushConnection::open(boost::asio::io_context& loop, const std::string& url,
                                                     const PushOptions& options, PushCallbacks callbacks) {
  net::WsCallbacks ws;
  ws.opened = std::move(callbacks.opened);
  ws.message = std::move(callbacks.message);
  // The wrapper takes ownership of closed, because the caller's callbacks are gone when open
  // returns; an empty closed is allowed.
  ws.ended = [closed = std::move(callbacks.closed)](const net::WsEnd& end) {
    if (closed) closed(push_failure(end));
  };
  return std::make_shared<PushConnection>(net::WsClient::open(loop, url, push_settings(options), std::move(ws)));
}

PushConnection::PushConnection(std::shared_ptr<net::WsClient> client) : client_(std::move(client)) {}
// Dropping the last reference cuts the connection without a closed callback, so an owner that
// wants a normal end calls close and keeps the object until closed has run.
PushConnection::~PushConnection() { client_->abort(); }

bool PushConnection::send(std::string frame) { return client_->send(std::move(frame)); }
void PushConnection::close() { client_->close(); }
void PushConnection::abort() { client_->abort(); }

}  // namespace fragtide::webcast
