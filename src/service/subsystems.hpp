#pragma once
// The install functions of the stream service's core subsystems. The program's list, which adds
// the later subsystems (gift catalog, gallery, notices, cloud sync), is in stream/stream_subsystems.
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

}  // namespace fragtide::service
