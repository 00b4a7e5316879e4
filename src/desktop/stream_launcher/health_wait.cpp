/*
 * Polls the health route on the caller's thread; a status other than 200 or a TransportError costs
 * one attempt.
 */
#include "desktop/stream_launcher/health_wait.hpp"

#include <thread>

#include "net/http_client.hpp"

namespace fragtide::desktop {

Health wait_for_service(const std::string& url, const std::function<bool()>& serving, const HealthWait& wait) {
  // With the defaults, refused connections use up about 12 s (100 x 120 ms), requests that time
  // out about 42 s.
  for (int attempt = 0; attempt < wait.attempts; ++attempt) {
    if (!serving()) return Health::server_ended;
    try {
      net::HttpRequest request;
      request.url = url + "/api/health";
      request.timeout = wait.timeout;
      if (net::http_request(request).status == 200) return Health::ready;
    } catch (const net::TransportError&) {
      // not up yet
    }
    std::this_thread::sleep_for(wait.pause);
  }
  return serving() ? Health::timed_out : Health::server_ended;
}

}  // namespace fragtide::desktop
