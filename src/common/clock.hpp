#pragma once
#include <cstdint>
#include <string>

namespace fragtide {

// Current UTC time as YYYY-MM-DDTHH:MM:SS+00:00.
std::string now();
// Seconds since the Unix epoch, whole and with fraction.
std::int64_t unix_seconds();
double unix_time();

// The time source of every timer a test must control (throttles, merges, deadlines, refresh
// windows). Code that keeps such a timer takes a `const TimeSource&` (the system clock by
// default); tests hand in a clock they move by hand. Implementations are safe to call from any
// thread. (Not called Clock: that is the usual local alias of a std::chrono clock.)
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // Seconds since the Unix epoch, with fraction: for times that are stored or compared with
  // stored times. May jump when the system's time is set.
  virtual double wall_seconds() const = 0;
  // Seconds from an arbitrary start, with fraction, never going back: for intervals and
  // deadlines within the running process.
  virtual double steady_seconds() const = 0;
};

// The real clocks (std::chrono's system and steady clocks); one instance for the process.
const TimeSource& system_time();

}  // namespace fragtide
