#pragma once
// A TikTok LIVE message (gift, like or follow) read into an IncomingEvent. The direct receiver
// maps every message it takes in through it; a gift is completed from the catalog, looked up
// once, and the entry found goes on with the event for the gift's notice.
#include <string_view>

#include "receivers/event_sink.hpp"
#include "receivers/incoming_event.hpp"
#include "receivers/live_client.hpp"

namespace fragtide::receivers {

// `room_id` is the connected room's id (a streak group is known only within its room); `catalog`
// answers find_gift. Only the message's own likes count, never the room's running total. A
// gift's name and type come from the message, else from the catalog; a gift whose type neither
// knows is not well formed.
IncomingEvent direct_event(EventKind kind, const LiveEvent& event, std::string_view room_id, EventSink& catalog);

}  // namespace fragtide::receivers
