#pragma once
// Waiting for the service that was just started to answer its health route.
#include <chrono>
#include <functional>
#include <string>

namespace fragtide::desktop {

struct HealthWait {
  int attempts = 100;
  std::chrono::milliseconds timeout{300};  // each request
  std::chrono::milliseconds pause{120};    // after a failed attempt
};

enum class Health { ready, timed_out, server_ended };

// GET <url>/api/health until it answers 200, the attempts run out, or `serving` says the server
// has ended (checked before every attempt and once more at the end).
Health wait_for_service(const std::string& url, const std::function<bool()>& serving, const HealthWait& wait = {});

}  // namespace fragtide::desktop
