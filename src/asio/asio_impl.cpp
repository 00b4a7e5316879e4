// The one translation unit that compiles the Asio and Beast implementations (both libraries are
// used in separate-compilation mode, so every other unit sees declarations only). Its own library,
// so that the server (web) and the outgoing clients (net) share it without linking each other.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
