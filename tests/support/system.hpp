#pragma once
// The few calls that tests make of the operating system, in one form for Linux and Windows:
// environment variables, socket read time-outs, the process id and a file's permission bits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace fragtide::testing {

// Sets or removes a variable of this process's environment (both the C library's view and, on
// Windows, the system's, which the programs read).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// Makes blocking reads on `socket` fail after `limit` without data.
void set_receive_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit);

std::uint32_t process_id();

// Linux: the file's permission bits (st_mode & 07777). Windows has none: 0.
unsigned file_mode(const std::filesystem::path& path);

// True while this process holds `path` open (Linux: among /proc/self/fd; Windows: the file cannot
// be opened for exclusive use).
bool file_is_open(const std::filesystem::path& path);

#ifdef _WIN32
// A file's or folder's access list on Windows, read back from the system.
struct AccessList {
  // Every entry allows, and only this user or the system itself (which Windows grants every
  // file; Wine shows a list derived from the Unix mode in this form).
  bool only_user_and_system = false;
  std::string description;  // the whole list in SDDL, for failure messages
};
AccessList access_list(const std::filesystem::path& path);

// Opens a blob with the system's own DPAPI (CryptUnprotectData for the current user); nullopt
// when it refuses.
struct DpapiOpened {
  std::string description;
  std::string data;
};
std::optional<DpapiOpened> dpapi_open(const std::vector<std::uint8_t>& blob);
#endif

}  // namespace fragtide::testing
