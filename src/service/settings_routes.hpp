#pragma once
// The creator routes that change challenge settings (rules, configuration, HUD theme), enter a
// finished match and start a new stream. Each holds LOCK around its write and answers the private
// state snapshot taken after the change.
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "web/app.hpp"

namespace fragtide::service {

void register_settings_routes(web::App& app, const ServiceCore& core, const Accounts& accounts);

}  // namespace fragtide::service
