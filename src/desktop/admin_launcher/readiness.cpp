/*
 * Polls the status address until the first 200, asking serving() before each request so that a
 * stopped service ends the wait early.
 */
#include "desktop/admin_launcher/readiness.hpp"

#include <thread>

#include "net/http_client.hpp"

namespace fragtide::desktop {

void wait_until_ready(const std::function<bool()>& serving, const std::string& status_url,
                      const ReadinessLimits& limits) {
  net::HttpRequest request;
  request.url = status_url;
  request.timeout = limits.timeout;
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    if (!serving()) throw LaunchFailure("管理サーバーを起動できませんでした");
    try {
      if (net::http_request(request).status == 200) return;
    } catch (const net::TransportError&) {
      // Not accepting yet, or no answer in time: the next attempt decides.
    }
    // With the default limits, requests that all time out take about 100 × (300 + 120) ms = 42 s.
    std::this_thread::sleep_for(limits.pause);
  }
  throw LaunchFailure("管理サーバーの起動がタイムアウトしました");
}

}  // namespace fragtide::desktop
