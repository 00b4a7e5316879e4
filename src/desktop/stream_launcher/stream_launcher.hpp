#pragma once
// mirvo-stream, the creator's desktop program: the stream service inside this process on a
// server thread, its dashboard in a native window with the operator menu, and everything stopped
// in a fixed order when the window closes. Start-up, in order; a failing step shows its message
// box and ends with 1, leaving nothing of the later steps started:
//   process identity, web engine check, FRAGTIDE_DESKTOP=1, port probe, the service and the
//   window host, serving on "fragtide-local-server", the health wait, the main window and host.
// Shutdown: the notice window, the return-to-window loop, the server (3 s graceful period,
// receivers stopped), at most 10 s in all for the server.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/env.hpp"
#include "desktop/stream_launcher/health_wait.hpp"
#include "platform/window_host.hpp"
#include "stream/stream_service.hpp"

namespace fragtide::desktop {

inline constexpr const char* kStreamTitle = "MIRVO STREAM";
inline constexpr const char* kStartErrorTitle = "MIRVO STREAM 起動エラー";
inline constexpr const char* kMainWindowTitle = "MIRVO STREAM  |  FRAGTIDE";

// HOST, PORT and URL: the service listens on the loopback interface only.
struct LauncherSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8799;
  std::string url;  // "http://127.0.0.1:<port>"
};
// PORT from FRAGTIDE_PORT (default 8799). Throws host::SettingsError, with the message the start-up
// box shows, for a value that is not a port number (0 included: the window must know the port
// before the service binds it).
LauncherSettings launcher_settings(const EnvLookup& env);

// The operator program: mirvo-admin in the folder of this program's executable.
std::filesystem::path admin_program();
// Starts it (or `program`) detached, without arguments; a failure is shown in a box titled
// "MIRVO ADMIN" and not passed on.
void launch_admin();
void launch_admin(const std::filesystem::path& program);

// Loads gift pictures for the notice window through the service's own picture route, which
// fetches and caches them in the catalog folder. Throws when the picture is not there.
std::function<void(const std::string& key)> notice_image_loader(const std::string& url);

// The notice window's poll of the service's notice registry. It shares ownership of the service,
// so a window thread that outlives its bounded stop never polls a freed registry; the window lets
// go of it when its thread ends. Empty when the service has no notice registry.
std::function<Json(double since)> notice_snapshot(const std::shared_ptr<service::StreamService>& service);

struct LauncherOptions {
  EnvLookup env;  // default: the process environment (FRAGTIDE_DESKTOP=1 is added)
  std::function<std::unique_ptr<platform::WindowHost>()> make_host;  // default: the GTK host
  std::function<std::unique_ptr<service::StreamService>(const EnvLookup&)> make_service;  // default: every subsystem
  std::function<bool()> check_runtime;  // default: ensure_webview2()
  HealthWait health;
};

// The whole program; the exit status: 0 after the window was closed, 1 after a start-up failure
// that was reported to the user.
int run_stream_launcher(const LauncherOptions& options = {});

}  // namespace fragtide::desktop
