/*
 * Supplies the fixed table of named install functions that the service walks at start-up.
 */
#include "stream/stream_subsystems.hpp"

#include "catalog/catalog_subsystem.hpp"
#include "cloud/sync/cloud_sync_subsystem.hpp"
#include "gallery/gallery_subsystem.hpp"
#include "notices/notification_routes.hpp"
#include "service/subsystems.hpp"

namespace fragtide::stream {

const std::vector<service::Subsystem>& stream_subsystems() {
  using namespace service;
  // Built once, on the first call, and shared by every service in the process. Order matters:
  // receivers come last, so their start hook follows any that the others add.
  static const std::vector<Subsystem> subsystems = {
      {"pages", install_pages},       {"accounts", install_accounts},
      {"events", install_events},     {"live state", install_live_state},
      {"settings", install_settings}, {"catalog", catalog::install},
      {"gallery", gallery::install},  {"notices", notices::install},
      {"cloud", cloud::install},      {"receivers", install_receivers},
  };
  return subsystems;
}

}  // namespace fragtide::stream
