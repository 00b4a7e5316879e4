#include "platform/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>
#include <vector>

extern char** environ;

namespace fragtide::platform {

bool open_browser(const std::string& url) {
  // xdg-open hands the URL to the desktop's default browser. The URL is one argument vector
  // entry, never parsed by a shell.
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
    return false;
  // Reap it in the background so it never lingers as a zombie.
  std::thread([pid] { int status = 0; waitpid(pid, &status, 0); }).detach();
  return true;
}

}  // namespace fragtide::platform
