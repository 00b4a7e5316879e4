#pragma once
// The running stream service: owns the data folder, the main database, the process-wide lock,
// the localization and the HTTP application, and installs every subsystem on them. One object per
// running service, so a test can run several in one process. Construction is the whole start-up;
// serving is done by a web::Server over app() (the ServiceHost in a program). Destruction closes
// the subsystems' objects, then the main database.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "db/database.hpp"
#include "host/service_host.hpp"
#include "localization/localization.hpp"
#include "service/accounts.hpp"
#include "service/change_feed.hpp"
#include "service/core.hpp"
#include "service/seams.hpp"
#include "service/receiver_control.hpp"
#include "service/context.hpp"
#include "platform/window_bridge.hpp"
#include "service/data_folder.hpp"
#include "web/app.hpp"

namespace fragtide::service {

struct ServiceOptions {
  std::optional<std::filesystem::path> resource_root;  // default: fragtide::resource_root()
  EnvLookup env;                                        // default: the process environment
  receivers::TikFinityOptions tikfinity;                // relay address, backoff, connector
  receivers::DirectOptions direct;                      // TikTok LIVE client factory, backoff
  std::vector<Subsystem> subsystems;                    // default: stream::stream_subsystems()
};

// How the stand-alone program serves: FRAGTIDE_PORT (8799), FRAGTIDE_HOST (127.0.0.1),
// FRAGTIDE_BROWSER ("1"), the server thread "fragtide-local-server". Throws host::SettingsError.
host::HostOptions stream_host_options(const EnvLookup& env);

class StreamService : public host::Program {
 public:
  explicit StreamService(ServiceOptions options = {});
  ~StreamService() override;
  StreamService(const StreamService&) = delete;
  StreamService& operator=(const StreamService&) = delete;

  web::App& app() override { return *app_; }
  const std::filesystem::path& data_folder() const { return data_; }
  const std::filesystem::path& resource_folder() const { return root_; }
  const db::Database& database() const { return *database_; }
  // LOCK: held around every read-modify-write of the main database.
  std::recursive_timed_mutex& lock() { return lock_; }
  const localization::Localization& localization() const { return *localization_; }
  Accounts& accounts() { return *accounts_; }
  ReceiverControl& receivers() { return *receivers_; }
  Seams& seams() { return seams_; }
  // The desktop program runs the window's return loop on this; the service's routes signal it.
  platform::WindowBridge& window_bridge() { return window_bridge_; }
  ChangeFeed& changes() { return changes_; }
  const ServiceCore& core() const { return *core_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path data_;
  std::recursive_timed_mutex lock_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<localization::Localization> localization_;
  std::unique_ptr<web::App> app_;
  Seams seams_;
  platform::WindowBridge window_bridge_;
  ChangeFeed changes_;
  std::unique_ptr<ServiceCore> core_;
  std::unique_ptr<Accounts> accounts_;
  std::unique_ptr<ReceiverControl> receivers_;
  // Objects the subsystems keep, and the stops that run before any of them goes; declared last
  // so that they go first.
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace fragtide::service
