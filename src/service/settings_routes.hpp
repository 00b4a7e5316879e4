#pragma once
// The creator routes that change challenge settings (rules, configuration, HUD theme), enter a
// finished match and start a new stream. Each holds LOCK around its write and answers the private
// state snapshot taken after the change.
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "web/app.hpp"

namespace fragtide::service {

// The bodies of POST /api/rules, /api/config, /api/hud-theme and /api/match.
const web::Schema& rules_body_schema();
const web::Schema& config_body_schema();
const web::Schema& hud_theme_body_schema();
const web::Schema& match_body_schema();

void register_settings_routes(web::App& app, const ServiceCore& core, const Accounts& accounts);

}  // namespace fragtide::service
