// Compiles Asio's TLS implementation once. The general Asio/Beast implementation unit lives in
// src/web and does not include the TLS part, which only outgoing clients need.
#include <boost/asio/ssl/impl/src.hpp>
