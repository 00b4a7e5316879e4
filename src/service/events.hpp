#pragma once
// Live event processing: one like, follow or gift of a viewer becomes a change of the creator's
// kill counter or target, exactly once. The whole decision and all its writes (receipt, follow
// aliases, streak total, gift notice, counters, log) happen under LOCK in one unit of work:
// the state is read, decide (event_decision.hpp) works out the effects, apply writes them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "receivers/incoming_event.hpp"
#include "service/core.hpp"
#include "service/event_decision.hpp"
#include "web/app.hpp"

namespace fragtide::service {

// Writes what decide worked out, in the caller's unit of work (under LOCK): receipt, follow
// aliases, streak total, the gift notice (with its catalog entry), the users row, the log entry
// and the log trim. A store error propagates; the unit then rolls all of it back.
void apply(const Effects& effects, db::Connection& c, const Seams& seams);

// One event inside the caller's unit of work on `c` (the caller holds LOCK): reads the state,
// decides and applies. `changed` tells whether the creator's streams must be woken after the
// commit. Store errors propagate.
Json process_event_in(db::Connection& c, const ServiceCore& core, std::int64_t user_id,
                      const LiveEvent& event, bool& changed);

// strict: received events (they must be well formed and identifiable); source: "tikfinity",
// "tiktoklive", "simulation" or "local". Store errors propagate after a full rollback.
Json process_event(const ServiceCore& core, std::int64_t user_id, receivers::IncomingEvent event,
                   bool strict, const std::string& source);

// A dashboard simulation: the kind (trimmed, any case) and data in the relay's form, read as the
// relay's frames are and processed leniently; "unsupported" for a kind other than like, follow
// and gift.
Json simulate_event(const ServiceCore& core, std::int64_t user_id, std::string_view kind, const Json& data);

// Appends one entry to the creator's event log inside the caller's unit of work.
void log_event(db::Connection& c, std::int64_t user_id, std::int64_t stream_no,
               std::string_view kind, std::string_view label,
               std::optional<std::string_view> field, std::int64_t delta,
               std::optional<std::string> external_id, std::string_view source = "local",
               std::string_view gift_key = "");

// Keeps the newest 500 log rows of the creator (all streams together).
void trim_event_log(db::Connection& c, std::int64_t user_id);

// The body of POST /api/event: the event kind text and its data object.
const web::Schema& event_body_schema();
// POST /api/event (simulations from the dashboard).
void register_event_routes(web::App& app, const ServiceCore& core, web::Guard session);

}  // namespace fragtide::service
