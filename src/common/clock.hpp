#pragma once
#include <cstdint>
#include <string>

namespace fragtide {

// Current UTC time as YYYY-MM-DDTHH:MM:SS+00:00.
std::string now();
// Seconds since the Unix epoch, whole and with fraction.
std::int64_t unix_seconds();
double unix_time();

}  // namespace fragtide
