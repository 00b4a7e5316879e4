#pragma once
// The cloud account's routes on the stream service: return to the desktop window, cloud sign-up
// and login, the comparison of local and cloud settings, the old-profile check and the
// reconciliation; the sync and confirmation pages; the answers of the cloud's error kinds and
// the header rules of the cloud paths. Handlers stay thin over CloudIntegration.
#include <filesystem>

#include "cloud/sync/cloud_integration.hpp"
#include "cloud/sync/failure_counts.hpp"
#include "cloud/sync/migration_tickets.hpp"
#include "localization/localization.hpp"
#include "service/accounts.hpp"
#include "platform/window_bridge.hpp"
#include "web/app.hpp"

namespace fragtide::cloud {

// Shown by every cloud route while the service runs without cloud settings.
inline constexpr std::string_view kNotConfigured = "クラウド連携が設定されていません";

class CloudRoutes {
 public:
  // `cloud` null: the service has no cloud settings.
  CloudRoutes(const service::ServiceCore& core, service::Accounts& accounts,
              const localization::Localization& l10n, std::filesystem::path resources,
              platform::WindowBridge& window, CloudIntegration* cloud)
      : core_(core), accounts_(accounts), l10n_(l10n), resources_(std::move(resources)),
        window_(window), cloud_(cloud) {}

  void register_routes(web::App& app);

 private:
  CloudIntegration& cloud() const;
  // The session check, then the profile must be cloud-linked (kept in request.state["link"]).
  void require_linked(web::Request& request) const;

  web::Response return_to_app(web::Request& request);
  web::Response sign_up(web::Request& request);
  web::Response login(web::Request& request);
  web::Response state(web::Request& request);
  web::Response preview(web::Request& request);
  web::Response resolve(web::Request& request);

  const service::ServiceCore& core_;
  service::Accounts& accounts_;
  const localization::Localization& l10n_;
  std::filesystem::path resources_;
  platform::WindowBridge& window_;
  CloudIntegration* cloud_;
  FailureCounts failures_;
  MigrationTickets tickets_;
};

// protect_origin, and then an Origin header must be present at all.
void protect(const web::Request& request);

}  // namespace fragtide::cloud
