#include "desktop/port_probe.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/listener.hpp"

namespace fragtide::desktop {

bool port_free(const std::string& host, std::uint16_t port) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(host, ec);
  if (ec) return false;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io);
  const asio::ip::tcp::endpoint endpoint(address, port);
  // The same options as the service's own listener, so that the probe refuses exactly the ports
  // the service could not take. Listening too matters: on Linux two reuse-address sockets may both
  // bind, only one may listen.
  probe.open(endpoint.protocol(), ec);
  if (!ec) web::prepare_listener(probe, ec);
  if (!ec) probe.bind(endpoint, ec);
  if (!ec) probe.listen(1, ec);
  return !ec;
}

}  // namespace fragtide::desktop
