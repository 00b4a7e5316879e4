// How each end of the push channel is named for the receiver (the name reaches the creator's
// status), from the WebSocket client's account of the end.
#include <gtest/gtest.h>

#include "receivers/live_client.hpp"
#include "receivers/webcast/push_connection.hpp"

namespace fragtide::webcast {
namespace {

using net::WsEnd;
using net::WsFailure;
using receivers::LiveClientError;

// Builds the part that all ends share; callers set codes, status and headers afterwards. The
// default detail is a recognisable word, so the table shows which messages quote the detail and
// which use a fixed text.
WsEnd end_of(WsFailure failure, bool opened, std::string detail = "details") {
  WsEnd end;
  end.failure = failure;
  end.opened = opened;
  end.detail = std::move(detail);
  return end;
}

TEST(PushFailure, EveryEndHasTheNameTheReceiverShows) {
  // One end and what it must become. An empty type means that no failure is expected, and the
  // message is then not looked at.
  struct Case {
    const char* name;
    WsEnd end;
    std::string type;  // "": a normal end
    std::string message;
  };
  // Same failure and same opened flag as the "lost after opening" row, which is reported as
  // ConnectionLost. The request to close takes precedence and makes it a normal end.
  WsEnd asked = end_of(WsFailure::connection_lost, true);
  asked.close_requested = true;
  // Of the closes by the peer, 1000 and 1001 count as normal and give no failure, while 4001 is
  // reported with its code.
  WsEnd normal = end_of(WsFailure::closed_by_peer, true);
  normal.close_code = 1000;
  WsEnd going_away = end_of(WsFailure::closed_by_peer, true);
  going_away.close_code = 1001;
  WsEnd error_code = end_of(WsFailure::closed_by_peer, true);
  error_code.close_code = 4001;
  // The status alone would look like success; the two handshake headers carry the reason. Their
  // names differ in case, so the lookup has to ignore it. This message also lacks the type name
  // that starts the others.
  WsEnd refused = end_of(WsFailure::handshake_rejected, false);
  refused.upgrade_status = 200;
  refused.upgrade_headers = {{"handshake-status", "415"}, {"Handshake-Msg", "DEVICE_BLOCKED"}};
  // Without those headers the HTTP status is reported, and the "upgrade broken" row, which has no
  // status either, falls back to the detail.
  WsEnd http_error = end_of(WsFailure::handshake_rejected, false);
  http_error.upgrade_status = 403;

  // The opened flag decides the name of a lost connection: ConnectFailed before the channel was
  // open, ConnectionLost after it.
  const std::vector<Case> cases = {
      {"a close this side asked for", asked, "", ""},
      {"closed normally", normal, "", ""},
      {"closed going away", going_away, "", ""},
      {"closed with an error code", error_code, "ConnectionClosed", "ConnectionClosed: closed by TikTok with code 4001"},
      {"not a wss URL", end_of(WsFailure::invalid_url, false), "WebsocketURLMissingError",
       "WebsocketURLMissingError: the push server is not a wss:// URL"},
      {"opening timed out", end_of(WsFailure::open_timeout, false), "ConnectTimeout", "ConnectTimeout: no answer in time"},
      {"connection refused", end_of(WsFailure::connection_refused, false), "ConnectFailed", "ConnectFailed: details"},
      {"connect failed", end_of(WsFailure::connection_lost, false), "ConnectFailed", "ConnectFailed: details"},
      {"lost after opening", end_of(WsFailure::connection_lost, true), "ConnectionLost", "ConnectionLost: details"},
      {"upgrade refused by TikTok", refused, "WebcastBlocked200Error", "WebSocket refused: 415 DEVICE_BLOCKED"},
      {"upgrade answered with an HTTP error", http_error, "HandshakeRejected", "HandshakeRejected: HTTP 403"},
      {"upgrade broken", end_of(WsFailure::handshake_rejected, false), "HandshakeRejected", "HandshakeRejected: details"},
      {"nothing received", end_of(WsFailure::idle_timeout, true), "ConnectionStalled",
       "ConnectionStalled: nothing received in time"},
      {"oversized message", end_of(WsFailure::message_too_big, true), "MessageTooBig",
       "MessageTooBig: a message passed the limit"},
      {"certificate not trusted", end_of(WsFailure::tls_failed, false), "TlsFailed", "TlsFailed: details"},
      {"host not found", end_of(WsFailure::resolve_failed, false), "ResolveFailed", "ResolveFailed: details"},
  };
  for (const auto& c : cases) {
    // The failure comes back as an exception pointer, and a null one stands for a normal end.
    const std::exception_ptr failure = push_failure(c.end);
    if (c.type.empty()) {
      EXPECT_FALSE(failure) << c.name;
      continue;
    }
    // Must stop the test on null, because rethrowing a null exception pointer is undefined.
    ASSERT_TRUE(failure) << c.name;
    try {
      // Rethrowing is the way to look inside the pointer. An exception of another type is not
      // caught below and fails the test.
      std::rethrow_exception(failure);
    } catch (const LiveClientError& e) {
      EXPECT_EQ(e.type_name(), c.type) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace fragtide::webcast
