/*
 * Reads the kernel's IPv4 TCP table once, row by row, until a row has the wanted local port in
 * TIME_WAIT.
 */
#include "support/tcp_state.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace fragtide::testing {

bool time_wait_on(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    // The port is in hexadecimal: 0100007F:1F90 yields 1F90, which is 8080. State 06 is TIME_WAIT.
    if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port && state == "06")
      return true;
  }
  return false;
}

}  // namespace fragtide::testing
