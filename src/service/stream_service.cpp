#include "service/stream_service.hpp"

#include <stdexcept>

#include "common/resources.hpp"
#include "receivers/webcast/webcast_client.hpp"
#include "service/events.hpp"
#include "service/live_state.hpp"
#include "service/schema.hpp"
#include "service/settings_routes.hpp"

namespace fragtide::service {

StreamService::StreamService(ServiceOptions options) {
  namespace fs = std::filesystem;
  // 1. Resource folder, data folder (created before anything is opened), main database, LOCK.
  root_ = options.resource_root ? *options.resource_root : resource_root();
  if (!fs::is_directory(root_ / "static"))
    throw std::runtime_error("resource folder has no static/: " + root_.string());
  const EnvLookup env = options.env ? options.env : process_environment();
  data_ = choose_data_folder(env, root_);
  fs::create_directories(data_);
  database_ = std::make_unique<db::Database>(data_ / "fragtide.sqlite3");

  // 2-4. The application, its localization (icons, dictionary script, error handlers) and the
  // static mount.
  app_ = std::make_unique<web::App>("MIRVO STREAM");
  localization_ = std::make_unique<localization::Localization>(root_);
  localization_->install(*app_);
  app_->mount_static("/static", root_ / "static");

  // 5-6. Fixed tables are compile-time constants; the schema and its migrations run here.
  init_db(*database_);
  migrate(*database_);
  database_->hold_open();

  // 9. Routes.
  core_ = std::make_unique<ServiceCore>(ServiceCore{*database_, lock_, seams_, changes_});
  accounts_ = std::make_unique<Accounts>(*core_);

  // The direct receiver talks to TikTok through our own webcast client unless a test supplies one.
  if (!options.direct.client_factory) {
    options.direct.client_factory = [library = webcast::webcast_library(webcast::settings_from_environment(env))](
                                        const std::string& unique_id) { return receivers::make_client(unique_id, library); };
  }

  // 8. Both receivers, created but not started: the server's serving lifetime runs them.
  receivers_ = std::make_unique<ReceiverControl>(*core_, std::move(options.tikfinity),
                                                 std::move(options.direct));
  seams_.install_receivers(*receivers_);
  app_->on_start([this] { receivers_->start(); });
  app_->on_stop([this] { receivers_->stop(); });

  register_page_routes();
  accounts_->register_routes(*app_);
  register_event_routes(*app_, *core_, accounts_->session_guard());
  register_live_routes(*app_, *core_, *accounts_, *localization_, root_);
  register_settings_routes(*app_, *core_, *accounts_);
  receivers_->register_routes(*app_, *accounts_);
}

StreamService::~StreamService() = default;

void StreamService::register_page_routes() {
  auto& app = *app_;
  const auto version = product_version(root_);
  app.get("/api/health", [version](web::Request&) {
    return web::Response::json(
        Json{{"status", "ok"}, {"service", "MIRVO STREAM"}, {"version", version}});
  });
  for (const auto& [path, file] : {std::pair{"/", "index.html"}, std::pair{"/login", "login.html"},
                                   std::pair{"/dashboard", "dashboard.html"}}) {
    auto page = root_ / "static" / file;
    app.get(path, [this, page](web::Request&) { return localization_->page(page); });
  }
  app.get("/assets/MIRVO_STREAM_mascot.png", [this](web::Request&) {
    return web::Response::file(root_ / "assets" / "MIRVO_STREAM_mascot.png", "image/png");
  });
}

}  // namespace fragtide::service
