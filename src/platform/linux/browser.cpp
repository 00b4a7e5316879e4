#include "platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace fragtide::platform {
namespace {

// xdg-open hands the URL over and returns at once; without a desktop it may instead run a
// browser itself and only return when that ends. Still running after this long means it is
// showing the page.
constexpr auto kOpenerAnswer = std::chrono::seconds(10);

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// The opener's end, shared with the thread that reaps it.
struct Exit {
  std::mutex mutex;
  std::condition_variable done;
  bool ended = false;
  int status = 0;
};

}  // namespace

bool open_browser(const std::string& url) {
  // The URL is one argument vector entry, never parsed by a shell.
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  // The opener's own messages (no browser found, desktop warnings) stay out of the service's
  // console: both output streams go to /dev/null.
  SpawnActions quiet;
  if (!quiet.ready) return false;
  if (posix_spawn_file_actions_addopen(&quiet.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&quiet.actions, STDOUT_FILENO, STDERR_FILENO) != 0)
    return false;
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), &quiet.actions, nullptr, argv.data(), environ) != 0) return false;

  // Reaped on a thread of its own, so that an opener that runs the browser itself never lingers
  // as a zombie after this call has stopped waiting for it.
  auto exit = std::make_shared<Exit>();
  std::thread([pid, exit] {
    // A status that cannot be had (children reaped by the system) stays 0: started.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(exit->mutex);
    exit->ended = true;
    exit->status = status;
    exit->done.notify_all();
  }).detach();
  std::unique_lock lock(exit->mutex);
  if (!exit->done.wait_for(lock, kOpenerAnswer, [&] { return exit->ended; })) return true;
  return WIFEXITED(exit->status) && WEXITSTATUS(exit->status) == 0;
}

}  // namespace fragtide::platform
