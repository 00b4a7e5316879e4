#include "desktop/admin_launcher/admin_launcher.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/resources.hpp"
#include "desktop/admin_launcher/command_line.hpp"
#include "desktop/port_probe.hpp"
#include "desktop/script_bridge.hpp"
#include "desktop/admin_launcher/readiness.hpp"
#include "desktop/app_identity.hpp"
#include "host/service_host.hpp"
#include "localization/localization.hpp"
#include "mirvo_admin/config.hpp"
#include "mirvo_admin/server.hpp"
#include "platform/browser.hpp"

namespace fragtide::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBadServer = "管理サーバーはパス・認証情報を含まないHTTPSのURLで指定してください";
constexpr const char* kBothWays = "共通サーバーとローカルデモは同時に指定できません。";
constexpr const char* kPortTaken = "管理画面用ポート8800は使用中です。既存の管理画面を終了してください。";
constexpr const char* kServerEnded = "管理サーバーを起動できませんでした";
constexpr const char* kDemoTitle = "MIRVO ADMIN | ローカルデモ・架空データ";
constexpr const char* kWaitingTitle = "MIRVO ADMIN | 本人認証の設定待ち";

constexpr const char* kLoginPath = "/admin/login";

std::string origin(const AdminDesktop& desktop) {
  return "http://" + desktop.host + ":" + std::to_string(desktop.port);
}

// Fills the login page's code field each time a page has loaded (a reload empties it). Only the
// local admin service's own login page gets the code: a page of any other address (a link
// followed, a redirect) never sees it. The page script checks its address once more, for a
// navigation between the check here and the script's run.
void fill_demo_code(const std::shared_ptr<platform::Window>& window, const std::string& origin,
                    const std::string& code) {
  const std::string script = "(() => { if (location.origin !== " + Json(origin).dump() +
                             " || location.pathname !== " + Json(std::string(kLoginPath)).dump() +
                             ") return; const field = document.getElementById(\"demo-code\"); if (field) field.value = " +
                             Json(code).dump() + "; })();";
  window->on_loaded([weak = std::weak_ptr<platform::Window>(window), origin, script] {
    const auto shown = weak.lock();
    if (!shown) return;
    try {
      if (!is_login_page(shown->current_url(), origin)) return;
      shown->evaluate(script, 2s);
    } catch (const std::exception&) {
      // The page went away before the script ran; the next load fills it again.
    }
  });
}

void show_window(platform::WindowHost& window_host, const AdminDesktop& desktop,
                 const std::filesystem::path& resources, bool demo, const std::string& code) {
  platform::WindowOptions options;
  options.title = demo ? kDemoTitle : kWaitingTitle;
  options.url = origin(desktop) + kLoginPath;
  options.width = 1360;
  options.height = 900;
  options.min_width = 1000;
  options.min_height = 700;
  options.background = "#0c1020";
  options.confirm_close = false;
  const auto window = window_host.create_window(options);
  bind_window_icon(*window, resources);
  if (demo) fill_demo_code(window, origin(desktop), code);
  platform::HostStart start;
  start.debug = false;
  start.texts = localization::Localization(resources).native();
  window_host.start(start);
}

// The local service and its window. Returns the exit status.
int run_local(const AdminDesktop& desktop, bool demo) {
  if (!port_free(desktop.host, desktop.port)) {
    desktop.alert(kAdminTitle, kPortTaken);
    return 1;
  }
  const std::string code = demo ? crypto::b64url(crypto::random_bytes(32)) : std::string();
  const std::filesystem::path resources = desktop.resources.empty() ? resource_root() : desktop.resources;

  // The window host first: making it sets the web engine's environment variables, and changing
  // the environment is only safe while no other thread can be reading it, so before the server's
  // threads exist (the stream program does the same).
  std::unique_ptr<platform::WindowHost> window_host;
  try {
    if (!desktop.window_host) throw LaunchFailure("no window host");
    window_host = desktop.window_host();
  } catch (const std::exception& e) {
    desktop.alert(kAdminTitle, e.what());
    return 1;
  }

  // The store and the application are built here, before any thread: a failure is not one of
  // the alerted ones and ends the program with a line on the error stream.
  std::unique_ptr<mirvo_admin::AdminService> app;
  try {
    mirvo_admin::AdminConfig config;
    config.db_path = mirvo_admin::data_directory(desktop.env) / mirvo_admin::kStoreFile;
    config.base_url = origin(desktop);
    config.offline_demo = demo;
    config.demo_code = code;
    app = mirvo_admin::create_app(config, {.resources = resources});
  } catch (const std::exception& e) {
    *desktop.err << kAdminTitle << ": " << e.what() << "\n";
    return 1;
  }

  host::HostOptions options;
  options.title = kAdminTitle;
  options.listen = {desktop.host, desktop.port, false};
  options.server.thread_name = "mirvo-admin-local";
  options.server.check_host = false;  // the application checks Host against its base_url
  options.server.graceful = 3s;
  options.stop_bound = 10s;
  host::ServiceHost service(options, [&app] { return std::move(app); });

  int status = 0;
  try {
    try {
      service.start();
    } catch (const std::exception&) {
      throw LaunchFailure(kServerEnded);
    }
    wait_until_ready([&service] { return service.serving(); }, origin(desktop) + "/admin/auth/status");
    show_window(*window_host, desktop, resources, demo, code);
  } catch (const std::exception& e) {
    desktop.alert(kAdminTitle, e.what());
    status = 1;
  }
  window_host.reset();  // the windows are gone before the server stops
  service.stop();
  return status;
}

}  // namespace

bool is_login_page(const std::string& url, const std::string& origin) {
  const auto parts = mirvo_admin::parse_url(url);
  return parts && origin_of(url) == origin && parts->path == kLoginPath && !parts->has_userinfo;
}

std::string remote_login_url(std::string_view value) {
  const auto url = mirvo_admin::parse_url(value);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_userinfo || url->has_query ||
      url->has_fragment || !(url->path.empty() || url->path == "/")) {
    throw std::invalid_argument(kBadServer);
  }
  return mirvo_admin::strip_trailing_slashes(value) + "/admin/login";
}

int admin_main(const std::vector<std::string>& arguments, const AdminDesktop& desktop) {
  try {
    desktop.set_identity(ADMIN_ID);
  } catch (const std::exception& e) {
    *desktop.err << kAdminTitle << ": " << e.what() << "\n";
    return 1;
  }
  const auto command_line = parse_admin_command_line(arguments, desktop.env, *desktop.out, *desktop.err);
  if (command_line.exit_status) return *command_line.exit_status;
  const AdminOptions& options = command_line.options;

  if (!options.server.empty()) {
    if (options.demo) {
      desktop.alert(kAdminTitle, kBothWays);
      return 1;
    }
    std::string login;
    try {
      login = remote_login_url(options.server);
    } catch (const std::invalid_argument& e) {
      desktop.alert(kAdminTitle, e.what());
      return 1;
    }
    const auto open = desktop.open_browser ? desktop.open_browser : platform::open_browser;
    return open(login) ? 0 : 1;
  }
  return run_local(desktop, options.demo);
}

}  // namespace fragtide::desktop
