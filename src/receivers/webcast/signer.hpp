#pragma once
// The signing service's "fetch" call: for a room it answers with the first fetch result of the
// connection (its messages, cursor, the push server and its route parameters) and TikTok cookies.
// A signed URL expires within about 30 seconds, so every connection attempt signs afresh.
#include <atomic>
#include <string>

#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/webcast_settings.hpp"
#include "webcast.pb.h"

namespace fragtide::webcast {

struct SignedConnection {
  wire::FetchResult first;  // the connection's first response
  std::string push_url;     // the WebSocket URL with every parameter
};

// Throws LiveClientError: signature_rate_limit (429), premium_endpoint (402, 403), sign_api
// (any other non-200, an empty or undecodable body, no cookies), other ("InitialCursorMissingError",
// "WebsocketURLMissingError") for an incomplete result, or other named after a transport failure.
SignedConnection sign_connection(const WebcastSettings& settings, CookieJar& cookies, const std::string& room_id,
                                 const std::atomic<bool>* cancel);

// The push WebSocket URL for a fetch result (push server, fixed, browser and route parameters).
std::string push_url(const WebcastSettings& settings, const wire::FetchResult& result, const std::string& room_id);

}  // namespace fragtide::webcast
