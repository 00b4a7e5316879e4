#pragma once
// Waiting for the local admin service to answer before its window opens.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

namespace fragtide::desktop {

// The local run failed in a way the user is told about; what() is the alert's text.
class LaunchFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReadinessLimits {
  int attempts = 100;
  std::chrono::milliseconds timeout{300};  // each request
  std::chrono::milliseconds pause{120};    // after a refused connection or an error status
};

// Asks status_url until it answers 200. LaunchFailure "管理サーバーを起動できませんでした" as soon as
// `serving` turns false, "管理サーバーの起動がタイムアウトしました" after the last attempt.
void wait_until_ready(const std::function<bool()>& serving, const std::string& status_url,
                      const ReadinessLimits& limits = {});

}  // namespace fragtide::desktop
