#include "stream/stream_service.hpp"

#include <stdexcept>

#include "catalog/catalog_limits.hpp"
#include "common/resources.hpp"
#include "receivers/webcast/webcast_client.hpp"
#include "service/form_limits.hpp"
#include "service/schema.hpp"
#include "stream/stream_subsystems.hpp"

namespace fragtide::service {

host::HostOptions stream_host_options(const EnvLookup& env) {
  host::HostOptions options;
  options.title = "MIRVO STREAM";
  options.listen = host::listen_settings(env, "FRAGTIDE", 8799, true);
  options.server.thread_name = "fragtide-local-server";
  return options;
}

StreamService::StreamService(ServiceOptions options) {
  namespace fs = std::filesystem;
  // 1. Resource folder, data folder (created before anything is opened), main database, LOCK.
  root_ = options.resource_root ? *options.resource_root : resource_root();
  if (!fs::is_directory(root_ / "static"))
    throw std::runtime_error("resource folder has no static/: " + root_.string());
  const EnvLookup env = options.env ? options.env : process_environment();
  data_ = choose_data_folder(env, root_);
  prepare_data_folder(data_);
  database_ = std::make_unique<db::Database>(data_ / "fragtide.sqlite3");

  // 2. The application, its localization (icons, dictionary script, error handlers) and the
  // static mount.
  app_ = std::make_unique<web::App>("MIRVO STREAM");
  localization_ = std::make_unique<localization::Localization>(root_);
  localization_->install(*app_);
  app_->mount_static("/static", root_ / "static");

  // 3. Fixed tables are compile-time constants; the schema and its migrations run here.
  init_db(*database_);
  migrate(*database_);
  database_->hold_open();

  // 4. The core every subsystem works with.
  core_ = std::make_unique<ServiceCore>(ServiceCore{*database_, lock_, seams_, changes_});
  accounts_ = std::make_unique<Accounts>(*core_);

  // The direct receiver talks to TikTok through our own webcast client unless a test supplies one.
  if (!options.direct.client_factory) {
    options.direct.client_factory = [library = webcast::webcast_library(webcast::settings_from_environment(env))](
                                        const std::string& unique_id) { return receivers::make_client(unique_id, library); };
  }
  // 5. Both receivers, created but not started: the server's serving lifetime runs them. The
  // relay's address can be moved (a relay on another port, a test's fake relay).
  if (auto url = env("FRAGTIDE_TIKFINITY_URL"); url && !url->empty()) {
    if (url->rfind("ws://", 0) != 0) throw std::runtime_error("FRAGTIDE_TIKFINITY_URL must be a ws:// address");
    options.tikfinity.url = *url;
  }
  receivers_ = std::make_unique<ReceiverControl>(*core_, std::move(options.tikfinity),
                                                 std::move(options.direct));

  // 6. Every subsystem, in start-up order (the catalog first, which opens its stores).
  Context context{root_, data_, env, *core_, *localization_, *accounts_, *receivers_, window_bridge_, kept_,
                  stops_};
  const auto& subsystems = options.subsystems.empty() ? stream::stream_subsystems() : options.subsystems;
  for (const Subsystem& subsystem : subsystems) subsystem.install(*app_, context);

  // The bounds the forms show (settings, login, connection, gift catalog) come from the same
  // constants the routes check against.
  Json bounds = limits::document();
  bounds.update(catalog::limits::document());
  limits::register_route(*app_, bounds);
}

StreamService::~StreamService() {
  // Threads that reach across subsystems stop first; then the subsystems' objects go in the
  // reverse order of their start-up, while the core they use is still there.
  while (!stops_.empty()) {
    stops_.back()();
    stops_.pop_back();
  }
  while (!kept_.empty()) kept_.pop_back();
}

}  // namespace fragtide::service
