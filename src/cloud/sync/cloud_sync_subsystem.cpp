/*
 * Wires the cloud account into the service at start-up. With cloud settings in the environment it
 * builds the client, the integration and a snapshot extension; without them it adds a local-only
 * extension instead. The routes are registered either way and receive a null integration in the
 * second case.
 */
#include "cloud/sync/cloud_sync_subsystem.hpp"

#include <memory>

#include "cloud/cloud_config.hpp"
#include "cloud/sync/cloud_integration.hpp"
#include "cloud/sync/cloud_routes.hpp"
#include "common/log.hpp"

namespace fragtide::cloud {

void install(web::App& app, service::Context& context) {
  CloudIntegration* integration = nullptr;
  if (auto config = cloud_config_from_environment(context.env)) {
    // A wrong project address or key stops the service here.
    auto client = std::make_unique<CloudClient>(*config, std::make_shared<TokenVault>(context.data / "cloud_tokens"));
    // Handed to the context, because the seams and the routes go on using the integration after
    // this function returns.
    integration = &context.keep(std::make_unique<CloudIntegration>(context.core, std::move(client)));
    try {
      integration->forget_ended_sessions();
    } catch (const std::exception&) {
      // Tokens that stay on disk are unusable without their session; the service still starts.
      log::error("cloud_sync", "removing the tokens of ended sessions failed: " + log::current_exception_type());
    }
    // Reached even when the removal above failed, since that failure is only logged.
    context.core.seams.install_cloud(*integration);
    context.core.seams.add_snapshot_extension(context.keep(std::make_unique<CloudSnapshot>(*integration)));
  } else {
    context.core.seams.add_snapshot_extension(context.keep(std::make_unique<LocalOnlySnapshot>()));
  }
  auto& routes = context.keep(std::make_unique<CloudRoutes>(context.core, context.accounts, context.localization,
                                                            context.resources, context.window_bridge, integration));
  routes.register_routes(app);
}

}  // namespace fragtide::cloud
