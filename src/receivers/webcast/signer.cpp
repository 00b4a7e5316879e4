/*
 * Asks the signing service for a first fetch result and builds the WebSocket URL from it.
 * sign_connection sends the request, sorts refusals by status, decodes the protobuf body, stores
 * the cookies that came with it and passes the result to push_url. It returns both together, since
 * the URL carries the cursor and route parameters of that same result.
 */
#include "receivers/webcast/signer.hpp"

#include <map>

#include "receivers/live_client.hpp"
#include "receivers/webcast/http_call.hpp"

namespace fragtide::webcast {

namespace {

using receivers::LiveClientError;
using receivers::LiveFailure;

// What the rate limit answer says about when to try again, for the log and the error text.
std::string retry_hint(const net::HttpResponse& response) {
  // The first header with a value wins; a retry-after of 30 gives " (retry-after 30)", and without
  // any of them the hint is empty.
  for (const char* name : {"retry-after", "x-ratelimit-reset", "ratelimit-reset"}) {
    if (std::string value = response.header(name); !value.empty()) return " (" + std::string(name) + " " + value + ")";
  }
  return "";
}

}  // namespace

std::string push_url(const WebcastSettings& settings, const wire::FetchResult& result, const std::string& room_id) {
  Params params = settings.ws_params;
  for (auto& p : settings.browser_params()) params.push_back(std::move(p));
  params.emplace_back("compress", "gzip");
  params.emplace_back("room_id", room_id);
  params.emplace_back("cursor", result.cursor());
  params.emplace_back("internal_ext", result.internal_ext());
  // Sorted for a stable URL; the server does not care about the order.
  std::map<std::string, std::string> route(result.route_params().begin(), result.route_params().end());
  for (const auto& [name, value] : route) {
    // Route parameters are added to the earlier ones, not put in their place, and those with an
    // empty value are left out of the URL.
    if (!value.empty()) params.emplace_back(name, value);
  }
  // ws_trailing is appended after the encoding, as it stands, so it must already be in URL form
  // and bring its own separator.
  return result.push_server() + "?" + encode_query(params) + settings.ws_trailing;
}

SignedConnection sign_connection(const WebcastSettings& settings, CookieJar& cookies, const std::string& room_id,
                                 const std::atomic<bool>* cancel) {
  const Params params = {{"client", settings.sign_client},   {"room_id", room_id},
                         {"user_agent", settings.user_agent}, {"client_enter", "true"},
                         {"platform", "web"}};
  CallOptions options;
  options.tiktok_headers = false;  // the signing service gets no TikTok cookies
  options.store_cookies = false;
  options.extra_headers.emplace_back("Accept", "application/protobuf,application/json");
  if (!settings.sign_api_key.empty()) options.extra_headers.emplace_back("x-api-key", settings.sign_api_key);
  const auto response =
      call(settings, cookies, settings.sign_base + settings.sign_fetch_path + "?" + encode_query(params), cancel, options);

  const std::string status = "HTTP " + std::to_string(response.status);
  // This status and the plan refusals are tested before the general check for 200, so that each
  // keeps its own failure kind.
  if (response.status == 429) {
    throw LiveClientError(LiveFailure::signature_rate_limit, "Too many connections started" + retry_hint(response));
  }
  if (response.status == 402 || response.status == 403) {
    throw LiveClientError(LiveFailure::premium_endpoint, "the signing service requires a plan (" + status + ")");
  }
  if (response.status != 200) throw LiveClientError(LiveFailure::sign_api, "Sign Error: " + status);
  // Protobuf accepts zero bytes as a message with its fields unset, so parsing alone would not
  // catch an empty body.
  if (response.body.empty()) throw LiveClientError(LiveFailure::sign_api, "Sign Error: empty payload");
  const std::string cookie_text = response.header("x-set-tt-cookie");
  if (cookie_text.empty()) throw LiveClientError(LiveFailure::sign_api, "Sign Error: no TikTok cookies");

  SignedConnection signed_connection;
  if (!signed_connection.first.ParseFromString(response.body)) {
    throw LiveClientError(LiveFailure::sign_api, "Sign Error: the fetch result does not decode");
  }
  // Done only once the body has decoded; the checks that follow can still throw and then leave
  // these cookies in the jar.
  cookies.add_cookie_text(cookie_text);
  const wire::FetchResult& first = signed_connection.first;
  if (first.cursor().empty()) {
    throw LiveClientError(LiveFailure::other, "Missing cursor in initial fetch response", "InitialCursorMissingError");
  }
  // The push channel carries the ttwid cookie: it is only ever opened over TLS.
  if (first.push_server().rfind("wss://", 0) != 0 || first.route_params().empty()) {
    throw LiveClientError(LiveFailure::other, "websocket URL missing", "WebsocketURLMissingError");
  }
  signed_connection.push_url = push_url(settings, first, room_id);
  return signed_connection;
}

}  // namespace fragtide::webcast
