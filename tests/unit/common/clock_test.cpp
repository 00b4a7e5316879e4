/*
 * Checks that the system time source is one shared object, that its wall time agrees with the C
 * library's, and that its steady time does not run backwards.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/clock.hpp"

namespace fragtide {
namespace {

TEST(Clock, SystemClockReadsTheRealClocks) {
  const TimeSource& clock = system_time();
  EXPECT_EQ(&clock, &system_time());
  // Whole seconds, rounded down, so a wall reading taken afterwards is not below it; the five
  // seconds allow for a slow machine.
  const double before = static_cast<double>(std::time(nullptr));
  const double wall = clock.wall_seconds();
  EXPECT_GE(wall, before);
  EXPECT_LT(wall, before + 5);
  const double first = clock.steady_seconds();
  EXPECT_LE(first, clock.steady_seconds());
}

}  // namespace
}  // namespace fragtide
