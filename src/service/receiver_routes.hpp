#pragma once
// The connection routes: the creator's connection status, connect and disconnect, and the live
// profile (relay or TikTok LIVE directly, with the TikTok user id). Connect, disconnect and a
// changed profile rewrite the reception selection under LOCK and then nudge the receivers.
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "service/receiver_control.hpp"
#include "web/app.hpp"

namespace fragtide::service {

// The body of POST /api/live-config: the provider and the TikTok user id as typed.
const web::Schema& live_profile_body_schema();

// GET /api/connection, POST /api/connection/{operation}, GET and POST /api/live-config.
void register_receiver_routes(web::App& app, ReceiverControl& control, const ServiceCore& core,
                              const Accounts& accounts);

}  // namespace fragtide::service
