#pragma once
// The relay's event form read into an IncomingEvent: a kind ("like", "follow", "gift") and a
// "data" object with TikFinity's camel-case members (msgId, user.uniqueId, giftId, repeatCount,
// ...). The TikFinity receiver reads every frame through it, and the dashboard's simulations
// (POST /api/event) send the same form, so that both are read by this one function.
//
// A member that may be a number or a text is read as either; where several members may say the
// same thing, the first one whose value is true counts (msgId before msg_id before eventId, the
// nested user before the top-level members, giftName before gift.name, ...).
#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/incoming_event.hpp"

namespace fragtide::receivers {

// The event of a relay message; nothing for a kind other than like, follow and gift. `data` that
// is not an object is read as an empty one. Never throws for any JSON value.
std::optional<IncomingEvent> read_relay_event(std::string_view kind, const Json& data);

}  // namespace fragtide::receivers
