#pragma once
// Whether a local service (the stream service, the admin service) could listen on an address
// now, tested the way the servers bind.
#include <cstdint>
#include <string>

namespace fragtide::desktop {

// Binds and listens on host:port with address reuse on, exactly as the service's listener does,
// then closes again. True when that worked: a port whose last connections are only waiting out
// TIME_WAIT (a restart right after a close) is free; one with a live listener is not.
bool port_free(const std::string& host, std::uint16_t port);

}  // namespace fragtide::desktop
