// The process as the desktop sees it (its application id) and starting other programs detached.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/desktop_dialogs.hpp"

extern char** environ;

namespace fragtide::platform {

void set_process_identity(const std::string& app_id) {
  // X11 desktops group windows by WM_CLASS and match them to a .desktop file's StartupWMClass;
  // Wayland compositors by the toplevel's app id, which GTK 3 takes from the program name. Both
  // come from here, so the id is given as program name (WM_CLASS instance, Wayland app id) and
  // program class (WM_CLASS class). GDK reads them when it opens the display: afterwards a
  // change would reach no window, so that counts as failure.
  if (!g_application_id_is_valid(app_id.c_str()) || gdk_display_get_default() != nullptr)
    throw std::runtime_error("Windowsアプリの識別子を設定できませんでした");
  g_set_prgname(app_id.c_str());
  gdk_set_program_class(app_id.c_str());
}

void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Nothing else of this process goes with it (the service's sockets, the display connection).
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own: no terminal, and a signal to this program's group does not reach it.
  // Nothing blocked and SIGPIPE at its default, whatever this program did with its own signals.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<std::string> args{program.string()};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed) throw std::runtime_error(program.string() + ": " + std::strerror(failed));
  // Not waited for; a thread only collects its exit status so it leaves no zombie behind.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace fragtide::platform
