// Compiles Asio's TLS implementation once. The general Asio/Beast implementation unit
// (fragtide_asio) leaves the TLS part out, since only outgoing clients need it.
#include <boost/asio/ssl/impl/src.hpp>
