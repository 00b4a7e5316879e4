#pragma once
// What the kernel's connection table says about a local port, for tests that wait on a socket's
// end instead of sleeping.
#include <cstdint>

namespace fragtide::testing {

// Whether a connection of this machine on local port `port` waits out TIME_WAIT (/proc/net/tcp).
bool time_wait_on(std::uint16_t port);

}  // namespace fragtide::testing
