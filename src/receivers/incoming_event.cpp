/*
 * Converts event kinds to their names and back; the reverse lookup compares against the forward
 * one, so each spelling stands in a single place.
 */
#include "receivers/incoming_event.hpp"

namespace fragtide::receivers {

std::string_view event_kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::like: return "like";
    case EventKind::follow: return "follow";
    case EventKind::gift: return "gift";
  }
  return "";
}

std::optional<EventKind> event_kind(std::string_view name) {
  // A kind missing from this list would never be found by its name.
  for (EventKind kind : {EventKind::like, EventKind::follow, EventKind::gift})
    if (event_kind_name(kind) == name) return kind;
  return std::nullopt;
}

}  // namespace fragtide::receivers
