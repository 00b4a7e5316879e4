#pragma once
// The records routes of the admin service: overview, demo users (search, details, suspension),
// demo gift rules, notices, updates and the error and audit logs. Every write is validated, then
// saved together with its audit row in one transaction. Thin handlers over the store.
#include "mirvo_admin/store.hpp"
#include "web/app.hpp"

namespace fragtide::mirvo_admin {

// `read` and `write` are the service's gates; they leave the session in the request state.
void register_records_routes(web::App& app, const Store& store, const web::Guard& read, const web::Guard& write);

}  // namespace fragtide::mirvo_admin
