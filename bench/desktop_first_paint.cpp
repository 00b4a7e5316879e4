// mirvo-stream on the X display in DISPLAY (scripts/bench runs it under Xvfb): time from starting
// the program to the dashboard window's first page paint, seen on the screen, then the resident
// memory of the whole program (its own process and the web engine's helper processes) once the
// page is shown, and the time from confirming the close to the program's end.
//   desktop_first_paint [runs]
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "x_display.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The process and all its descendants.
std::set<pid_t> tree(pid_t root) {
  std::set<pid_t> found{root};
  std::vector<pid_t> queue{root};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream children(task.path() / "children");
      pid_t child = 0;
      while (children >> child)
        if (found.insert(child).second) queue.push_back(child);
    }
  }
  return found;
}

long field_kb(const fs::path& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  return 0;
}

std::string command_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::uint16_t free_port() {
  // Bound by the kernel's choice, then released: free now.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  fragtide::testing::XDisplay x;
  for (int run = 1; run <= runs; ++run) {
    fragtide::testing::TempDir folder;
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    entries.push_back("FRAGTIDE_PORT=" + std::to_string(free_port()));
    entries.push_back("FRAGTIDE_DATA_DIR=" + (folder.path() / "data").string());
    entries.push_back("FRAGTIDE_DIALOG_LOG=" + (folder.path() / "dialogs.log").string());
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = MIRVO_STREAM_BIN;
    char* args[] = {binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const auto started = Clock::now();
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, args, envp.data()) != 0) {
      std::cerr << "cannot start " << binary << "\n";
      return 1;
    }
    posix_spawn_file_actions_destroy(&actions);

    const auto window = x.wait_for_window("MIRVO STREAM  |  FRAGTIDE", 60s);
    const auto mapped = Clock::now();
    if (!window) {
      std::cerr << "no window\n";
      ::kill(pid, SIGKILL);
      return 1;
    }
    // First paint: the middle of the page shows something that is neither the window's
    // background colour (#f7f5ff, shown until the page paints) nor an undrawn window (black).
    const fragtide::testing::Rect frame = x.geometry(*window);
    const fragtide::testing::Rect middle{frame.width / 2 - 100, frame.height / 2 - 100, 200, 200};
    while (x.share_unlike(*window, middle, std::vector<unsigned>{0xf7f5ff, 0x000000}) < 0.5) {
      if (Clock::now() - started > 60s) {
        std::cerr << "the page never painted\n";
        ::kill(pid, SIGKILL);
        return 1;
      }
      std::this_thread::sleep_for(5ms);
    }
    const auto painted = Clock::now();
    std::this_thread::sleep_for(3s);  // settled: scripts run, live stream connected

    long rss = 0, pss = 0;
    std::ostringstream parts;
    for (const pid_t member : tree(pid)) {
      const long member_rss = field_kb("/proc/" + std::to_string(member) + "/status", "VmRSS");
      rss += member_rss;
      pss += field_kb("/proc/" + std::to_string(member) + "/smaps_rollup", "Pss");
      parts << " " << command_of(member) << " " << member_rss / 1024 << " MB;";
    }

    x.request_close(*window);
    const auto confirm = x.wait_for_window("確認", 10s);
    if (confirm) {
      std::this_thread::sleep_for(200ms);
      x.focus(*confirm);
      x.key("Return");
    }
    const auto asked = Clock::now();
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto ended = Clock::now();

    std::printf("run %d: window mapped %.0f ms, first page paint %.0f ms after start\n", run, ms(mapped - started),
                ms(painted - started));
    std::printf("run %d: resident memory with the page shown: %ld MB RSS summed, %ld MB PSS (%s )\n", run, rss / 1024,
                pss / 1024, parts.str().c_str());
    std::printf("run %d: close confirmed to program end: %.0f ms, exit status %d\n", run, ms(ended - asked),
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return 0;
}
