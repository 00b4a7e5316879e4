#include "service/subsystems.hpp"

#include "common/resources.hpp"
#include "service/events.hpp"
#include "service/live_state.hpp"
#include "service/receiver_routes.hpp"
#include "service/settings_routes.hpp"

namespace fragtide::service {

namespace {

// Pages and overlays load only their own scripts, styles and pictures, open their live streams
// to this service, and may be framed only by its own pages. The referrer is never sent: overlay
// addresses carry the creator's overlay key.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'self'";

void add_hardening_headers(const web::Request&, web::Response& response) {
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  const auto type = response.header("Content-Type");
  if (type && type->rfind("text/html", 0) == 0) response.set_header("Content-Security-Policy", kPagePolicy);
}

}  // namespace

void install_pages(web::App& app, Context& context) {
  app.on_response(add_hardening_headers);
  const auto version = product_version(context.resources);
  app.get("/api/health", [version](web::Request&) {
    return web::Response::json(
        Json{{"status", "ok"}, {"service", "MIRVO STREAM"}, {"version", version}});
  });
  for (const auto& [path, file] : {std::pair{"/", "index.html"}, std::pair{"/login", "login.html"},
                                   std::pair{"/dashboard", "dashboard.html"}}) {
    auto page = context.resources / "static" / file;
    app.get(path, [&l10n = context.localization, page](web::Request&) { return l10n.page(page); });
  }
  app.get("/assets/MIRVO_STREAM_mascot.png", [root = context.resources](web::Request&) {
    return web::Response::file(root / "assets" / "MIRVO_STREAM_mascot.png", "image/png");
  });
}

void install_accounts(web::App& app, Context& context) { context.accounts.register_routes(app); }

void install_events(web::App& app, Context& context) {
  register_event_routes(app, context.core, context.accounts.session_guard());
}

void install_live_state(web::App& app, Context& context) {
  const ServiceCore& core = context.core;
  auto& feed = context.keep(std::make_unique<PublicFeed>(
      core, [&core](std::int64_t user_id) { return user_snapshot(core, user_id, true); }));
  // The publisher builds snapshots, which ask the catalog and the snapshot members of subsystems
  // installed later: it stops before any of them goes.
  context.stop_first([&feed] { feed.stop(); });
  register_live_routes(app, core, context.accounts, context.localization, context.resources, feed);
}

void install_settings(web::App& app, Context& context) {
  register_settings_routes(app, context.core, context.accounts);
}

void install_receivers(web::App& app, Context& context) {
  ReceiverControl& receivers = context.receivers;
  context.core.seams.install_receivers(receivers);
  // The receivers run while the server serves: started when it begins, stopped (each finishing
  // the unit of work it is in) when it stops.
  app.on_start([&receivers] { receivers.start(); });
  app.on_stop([&receivers] { receivers.stop(); });
  register_receiver_routes(app, receivers, context.core, context.accounts);
}

}  // namespace fragtide::service
