/*
 * Gives the current time as UTC text, as Unix seconds and through one process-wide TimeSource,
 * whose wall time comes from the same unix_time.
 */
#include "common/clock.hpp"

#include <chrono>
#include <ctime>

namespace fragtide {

std::string now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  // The text needs 25 characters and a terminator; its offset is fixed because tm already holds
  // UTC.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::int64_t unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

double unix_time() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

class SystemClock final : public TimeSource {
 public:
  double wall_seconds() const override { return unix_time(); }
  double steady_seconds() const override {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  }
};

}  // namespace

const TimeSource& system_time() {
  // Built on the first call; C++ makes that initialisation thread-safe.
  static const SystemClock clock;
  return clock;
}

}  // namespace fragtide
