#pragma once
// How the system's listening sockets are set up, in one place for the server and for the check
// that a port is free, so that the two always agree about which port can be taken.
#include <cstddef>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace fragtide::web {

// Options for an opened, not yet bound listener. Programs this process starts (a desktop
// program's web engine helpers, the operator program) must not inherit it: one that outlives this
// process would keep the port. Linux: SO_REUSEADDR, so a restart can bind while old connections
// wait in TIME_WAIT (two such sockets may bind, only one may listen). Windows: there SO_REUSEADDR
// would let another program take a bound port, so the listener holds it with
// SO_EXCLUSIVEADDRUSE instead (which still binds past TIME_WAIT).
void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec);

// How many connections a server takes at once when not told: three quarters of the descriptors
// this process may open (Linux), or 4096 where there is no such limit (Windows).
std::size_t default_connection_cap();

}  // namespace fragtide::web
