#pragma once
// Whether a local service could listen on an address now.
#include <cstdint>
#include <string>

namespace fragtide::desktop {

// Binds a TCP socket to host:port the way the server binds (address reuse on, so connections of
// an earlier run that are still closing do not count) and closes it again. False while another
// socket listens there, or the address cannot be bound at all.
bool port_free(const std::string& host, std::uint16_t port);

}  // namespace fragtide::desktop
