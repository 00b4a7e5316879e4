#pragma once
// One HTTP call to TikTok or the signing service with the client's settings, cookies and
// cancel flag; transport failures (and a refused status, when the call requires 200) become
// LiveClientError of kind `other` named after the failure.
#include <atomic>
#include <string>

#include "net/http_client.hpp"
#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/webcast_settings.hpp"

namespace fragtide::webcast {

struct CallOptions {
  bool tiktok_headers = true;  // the browser headers and the cookie jar (TikTok hosts)
  bool store_cookies = true;   // keep the answer's Set-Cookie values
  net::HttpHeaders extra_headers;
  std::string method = "GET";
  std::string body;
  bool require_ok = false;     // any status but 200 fails as "HTTPStatusError"
};

net::HttpResponse call(const WebcastSettings& settings, CookieJar& cookies, const std::string& url,
                       const std::atomic<bool>* cancel, const CallOptions& options = {});

}  // namespace fragtide::webcast
