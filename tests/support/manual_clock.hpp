#pragma once
// A clock that moves only when the test moves it. Safe to read from the threads of the code under
// test while the test thread moves it.
#include <atomic>

#include "common/clock.hpp"

namespace fragtide::testing {

class ManualClock final : public TimeSource {
 public:
  explicit ManualClock(double wall = 1'700'000'000.0, double steady = 1000.0)
      : wall_(wall), steady_(steady) {}

  double wall_seconds() const override { return wall_.load(); }
  double steady_seconds() const override { return steady_.load(); }

  // Time passes: both clocks move forward together.
  void advance(double seconds) {
    wall_.store(wall_.load() + seconds);
    steady_.store(steady_.load() + seconds);
  }
  // The system's time is set: only the wall clock jumps (backward too).
  void set_wall(double seconds) { wall_.store(seconds); }

 private:
  std::atomic<double> wall_;
  std::atomic<double> steady_;
};

}  // namespace fragtide::testing
