/*
 * Translates settings and per-call options into one blocking request, then files the answer's
 * cookies in the caller's jar. Transport errors leave as LiveClientError, so callers handle a
 * single exception type for them.
 */
#include "receivers/webcast/http_call.hpp"

#include "receivers/live_client.hpp"

namespace fragtide::webcast {

net::HttpResponse call(const WebcastSettings& settings, CookieJar& cookies, const std::string& url,
                       const std::atomic<bool>* cancel, const CallOptions& options) {
  net::HttpRequest request;
  request.method = options.method;
  request.url = url;
  request.body = options.body;
  request.timeout = settings.http_timeout;
  request.ca_file = settings.ca_file;
  request.connect_to = settings.connect_to;
  request.cancel = cancel;
  request.accept_encoding = "gzip, deflate";
  if (options.tiktok_headers) {
    request.headers = settings.http_headers();
    if (const std::string jar = cookies.header(); !jar.empty()) request.headers.emplace_back("Cookie", jar);
  } else {
    request.headers.emplace_back("User-Agent", settings.user_agent);
  }
  // Appended, not merged: an extra header does not replace one of the same name set above.
  for (const auto& header : options.extra_headers) request.headers.push_back(header);
  try {
    net::HttpResponse response = net::http_request(request);
    // Inside the try so that a refused status is translated like a transport failure, and before
    // the cookies so that such an answer leaves the jar unchanged.
    if (options.require_ok) net::require_status(response, 200);
    if (options.store_cookies) {
      for (const auto& value : response.headers_named("set-cookie")) cookies.add_set_cookie(value);
    }
    return response;
  } catch (const net::TransportError& e) {
    throw receivers::LiveClientError(receivers::LiveFailure::other, e.what(), std::string(e.type_name()));
  }
}

}  // namespace fragtide::webcast
