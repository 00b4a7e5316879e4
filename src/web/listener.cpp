/*
 * Sets inheritance and address options on an acceptor that is open but not yet bound, and derives
 * a connection cap from the process's descriptor limit. Each platform has its own pair of
 * functions, and a failed system call is reported through ec instead of thrown.
 */
#include "web/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#endif

namespace fragtide::web {

#ifdef _WIN32

// ec is written only on failure here, so the caller must pass it in cleared.
void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  const auto socket = acceptor.native_handle();
  if (!SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(socket)), HANDLE_FLAG_INHERIT, 0)) {
    ec = boost::system::error_code(static_cast<int>(GetLastError()), boost::system::system_category());
    return;
  }
  const BOOL on = TRUE;
  if (::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on) != 0)
    ec = boost::system::error_code(WSAGetLastError(), boost::system::system_category());
}

std::size_t default_connection_cap() { return 4096; }

#else

void prepare_listener(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& ec) {
  if (::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
    return;
  }
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
}

std::size_t default_connection_cap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  // Dividing first cannot overflow: a limit of 1024 gives 256 * 3 = 768. The floor applies to tiny
  // limits, as 20 gives 15 and is raised to 16.
  return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 4 * 3);
}

#endif

}  // namespace fragtide::web
