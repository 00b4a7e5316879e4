#include "desktop/stream_launcher/stream_launcher.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>

#include "desktop/app_identity.hpp"
#include "desktop/gallery_export.hpp"
#include "desktop/gtk_window_host.hpp"
#include "desktop/notice_window/game_notice_window.hpp"
#include "desktop/return_loop.hpp"
#include "desktop/runtime_check.hpp"
#include "desktop/port_probe.hpp"
#include "host/service_host.hpp"
#include "net/http_client.hpp"
#include "notices/notice_registry.hpp"
#include "platform/desktop_dialogs.hpp"
#include "stream/stream_subsystems.hpp"

namespace fragtide::desktop {
namespace {

std::string port_in_use(std::uint16_t port) {
  return "ローカルポート " + std::to_string(port) +
         " は既に使用されています。\nMIRVO STREAMが既に起動していないか確認してください。";
}

// The service as the server host serves it. Ownership is shared with the notice window's poll:
// the host letting go at its stop frees the service only when nothing polls it any more.
class SharedProgram final : public host::Program {
 public:
  explicit SharedProgram(std::shared_ptr<service::StreamService> service) : service_(std::move(service)) {}
  web::App& app() override { return service_->app(); }

 private:
  std::shared_ptr<service::StreamService> service_;
};

}  // namespace

LauncherSettings launcher_settings(const EnvLookup& env) {
  LauncherSettings settings;
  if (auto text = env("FRAGTIDE_PORT")) {
    unsigned port = 0;
    const char* end = text->data() + text->size();
    const auto [stop, error] = std::from_chars(text->data(), end, port);
    if (error != std::errc() || stop != end || port == 0 || port > 65535)
      throw host::SettingsError("環境変数FRAGTIDE_PORTには1から65535までの整数を指定してください。");
    settings.port = static_cast<std::uint16_t>(port);
  }
  settings.url = "http://127.0.0.1:" + std::to_string(settings.port);
  return settings;
}

std::filesystem::path admin_program() {
  return std::filesystem::canonical("/proc/self/exe").parent_path() / "mirvo-admin";
}

void launch_admin(const std::filesystem::path& program) {
  try {
    platform::launch_detached(program, {});
  } catch (const std::exception& e) {
    platform::alert("MIRVO ADMIN", std::string("運営者ログインを起動できませんでした。\n") + e.what());
  }
}

void launch_admin() {
  std::filesystem::path program;
  try {
    program = admin_program();
  } catch (const std::exception& e) {
    platform::alert("MIRVO ADMIN", std::string("運営者ログインを起動できませんでした。\n") + e.what());
    return;
  }
  launch_admin(program);
}

std::function<void(const std::string&)> notice_image_loader(const std::string& url) {
  return [url](const std::string& key) {
    net::HttpRequest request;
    request.url = url + "/gift-image/" + key;
    request.timeout = std::chrono::seconds(20);
    net::require_status(net::http_request(request), 200);
  };
}

std::function<Json(double)> notice_snapshot(const std::shared_ptr<service::StreamService>& service) {
  notices::NoticeRegistry* registry = service ? notices::registry_of(service->seams()) : nullptr;
  if (!registry) return {};
  // Owns the whole service: the registry reads its database and clock.
  std::shared_ptr<notices::NoticeRegistry> shared(service, registry);
  return [shared](double since) { return shared->snapshot(since); };
}

int run_stream_launcher(const LauncherOptions& options) {
  // 1. Identity, before any window exists.
  try {
    platform::set_process_identity(MAIN_ID);
  } catch (const std::exception& e) {
    platform::alert(kStartErrorTitle, e.what());
    return 1;
  }
  // 2. The web engine.
  if (!(options.check_runtime ? options.check_runtime() : ensure_webview2())) return 1;
  // 3. The service keeps its data in the user's folder when it finds FRAGTIDE_DESKTOP=1.
  ::setenv("FRAGTIDE_DESKTOP", "1", 1);
  const EnvLookup base = options.env ? options.env : process_environment();
  const EnvLookup env = [base](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_DESKTOP") return "1";
    return base(name);
  };
  LauncherSettings settings;
  try {
    settings = launcher_settings(env);
  } catch (const std::exception& e) {
    platform::alert(kStartErrorTitle, e.what());
    return 1;
  }
  // 4. Before the service is loaded, so a second copy leaves the first one's data alone.
  if (!port_free(settings.host, settings.port)) {
    platform::alert(kStreamTitle, port_in_use(settings.port));
    return 1;
  }
  // 5. The window host and the service (data folder, database, receivers, every subsystem).
  std::unique_ptr<platform::WindowHost> windows;
  std::shared_ptr<service::StreamService> built;
  try {
    windows = options.make_host ? options.make_host() : gtk_window_host();
    if (options.make_service) {
      built = options.make_service(env);
    } else {
      service::ServiceOptions service_options;
      service_options.env = env;
      service_options.subsystems = stream::stream_subsystems();
      built = std::make_unique<service::StreamService>(std::move(service_options));
    }
  } catch (const std::exception& e) {
    platform::alert(kStartErrorTitle, std::string("必要なライブラリを読み込めませんでした。\n") + e.what());
    return 1;
  }
  service::StreamService& service = *built;

  // 6. Serving on its own thread; no browser: the window is the browser.
  host::HostOptions serving;
  serving.title = kStreamTitle;
  serving.listen = host::ListenSettings{settings.host, settings.port, false};
  serving.server.thread_name = "fragtide-local-server";
  serving.server.graceful = std::chrono::seconds(3);
  serving.stop_bound = std::chrono::seconds(10);
  host::ServiceHost server(serving, [&built] { return std::make_unique<SharedProgram>(built); });
  try {
    server.start();
  } catch (const std::exception&) {
    platform::alert(kStartErrorTitle, "ローカルサーバーが停止しました。");
    return 1;
  }

  // 7. The service answers before the window asks it for the dashboard.
  switch (wait_for_service(settings.url, [&server] { return server.serving(); }, options.health)) {
    case Health::ready:
      break;
    case Health::timed_out:
      server.stop();
      platform::alert(kStartErrorTitle, "ローカルサーバーを起動できませんでした。");
      return 1;
    case Health::server_ended:
      server.stop();
      platform::alert(kStartErrorTitle, "ローカルサーバーが停止しました。");
      return 1;
  }

  // 8. Ends the return-to-window loop.
  std::atomic<bool> bridge_stop{false};
  std::shared_ptr<GameNoticeWindow> notice_window;
  std::string failure;
  try {
    // 9. The native notice window, followed by the notice settings routes' status. Pictures are
    // fetched through the service's own picture route, so a fetch still running at exit holds
    // nothing of the service.
    if (auto* registry = notices::registry_of(service.seams())) {
      notice_window = std::make_shared<GameNoticeWindow>(
          notice_snapshot(built),
          service.data_folder() / "tiktok_catalog",
          service.resource_folder() / "assets" / "MIRVO_STREAM_mascot.png",
          notice_image_loader(settings.url));
      registry->attach_native(notice_window);
      notice_window->start();
    }
    // 10. The gallery export; its origin is the service's address.
    auto export_api = std::make_shared<GalleryExportApi>(settings.url);

    // 11. The dashboard window.
    platform::WindowOptions main_window;
    main_window.title = kMainWindowTitle;
    main_window.url = settings.url + "/dashboard";
    main_window.width = 1360;
    main_window.height = 900;
    main_window.min_width = 1040;
    main_window.min_height = 700;
    main_window.background = "#f7f5ff";
    main_window.confirm_close = true;
    main_window.script_interface = export_api;
    auto window = windows->create_window(main_window);
    export_api->set_window(window);
    bind_window_icon(*window, service.resource_folder());

    // 12. The loop, until the window is closed.
    platform::HostStart start;
    start.debug = false;
    start.texts = service.localization().native();
    start.background = [&service, &bridge_stop, window] {
      receive_returns(*window, service.window_bridge(), bridge_stop);
    };
    start.menus = {platform::Menu{"運営", {platform::MenuAction{"MIRVO ADMIN：運営者ログイン", [] { launch_admin(); }}}}};
    windows->start(start);
  } catch (const std::exception& e) {
    failure = e.what();
  }

  // 13. Shutdown, also after a failure in 9-12.
  if (notice_window) notice_window->stop();
  bridge_stop = true;
  windows.reset();  // joins the background function, which has just been told to end
  server.stop();    // bounded: 3 s for requests in flight, 10 s in all
  notice_window.reset();
  built.reset();  // the service goes now, or when a notice poll that outlived its stop ends
  if (!failure.empty()) {
    platform::alert(kStartErrorTitle, failure);
    return 1;
  }
  return 0;
}

}  // namespace fragtide::desktop
