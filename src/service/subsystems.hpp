#pragma once
// The subsystems of the stream service, in start-up order. Each later subsystem (gift catalog,
// gallery, notices, cloud sync) adds its install function to this list.
#include <vector>

#include "service/context.hpp"

namespace fragtide::service {

// Plain pages, health and the mascot picture.
void install_pages(web::App& app, Context& context);
// Registration, login, logout and the session check's routes.
void install_accounts(web::App& app, Context& context);
// Simulated events from the dashboard.
void install_events(web::App& app, Context& context);
// Snapshots, overlays and the live state streams.
void install_live_state(web::App& app, Context& context);
// Rules, configuration, HUD theme, match and reset.
void install_settings(web::App& app, Context& context);
// Receiver selection and connection routes; the receivers run while the server serves.
void install_receivers(web::App& app, Context& context);

const std::vector<Subsystem>& stream_subsystems();

}  // namespace fragtide::service
