/*
 * Turns one live event into an IncomingEvent, filling the identity fields first and then those of
 * its kind. Counts are clamped into range while well_formed is judged on the raw values, so an
 * event with a bad count is still returned, marked rather than dropped. The catalog is consulted
 * for gifts only.
 */
#include "receivers/direct_event.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/text.hpp"

namespace fragtide::receivers {
namespace {

void read_gift(IncomingEvent& e, const LiveEvent& event, std::string_view room_id, EventSink& catalog) {
  std::int64_t id = event.gift_id;
  // An id of 0 counts as absent; when both are 0, gift_id stays empty and the catalog is not
  // asked.
  if (id == 0 && event.gift) id = event.gift->id;
  e.gift_id = id != 0 ? std::to_string(id) : "";
  e.receipt_gift_id = e.gift_id;
  if (!e.gift_id.empty()) {
    e.catalog_entry = catalog.find_gift(e.gift_id);
    e.catalog_looked_up = true;
  }
  const Json* row = e.catalog_entry && e.catalog_entry->is_object() ? &*e.catalog_entry : nullptr;

  e.gift_name = event.gift ? event.gift->name : "";
  if (e.gift_name.empty() && row && member(*row, "name").is_string()) e.gift_name = (*row)["name"].get<std::string>();

  // The type: the message's own, else the catalog's (a whole number, or a text of digits).
  bool type_known = false;
  // A negative type is stored as 0 and leaves type_known false; the catalog's type is used only
  // when the message has none or exactly 0.
  if (event.gift && event.gift->type != 0) {
    type_known = event.gift->type > 0;
    e.gift_type = std::clamp<std::int64_t>(event.gift->type, 0, 999999);
  } else if (row && row->contains("type")) {
    const Json& type = (*row)["type"];
    type_known = !type.is_boolean() && text::all_ascii_digits(text_value(type));
    e.gift_type = number(type);
  }

  // A repeat_count of 0 gives gift_count 1 but receipt_repeat_count 0; 20000 gives 10000 in both.
  e.gift_count = std::clamp<std::int64_t>(event.repeat_count, 1, 10000);
  e.receipt_repeat_count = std::clamp<std::int64_t>(event.repeat_count, 0, 10000);
  e.repeat_end = event.repeat_end == 1;
  if (event.group_id != 0) {
    // A group id is unique only within its room and recipient.
    const std::int64_t recipient = event.to_user ? event.to_user->id : 0;
    // Room 5, recipient 42 and group 9 give "5:42:9"; without a recipient the middle part is 0.
    e.group_id = std::string(room_id) + ":" + std::to_string(recipient) + ":" + std::to_string(event.group_id);
  }
  // For type 1 a repeat_end of 2 is malformed, though it was stored above as false.
  e.well_formed = type_known && event.repeat_count >= 1 && event.repeat_count <= 10000 &&
                  (e.gift_type != 1 || event.repeat_end == 0 || event.repeat_end == 1);
}

}  // namespace

IncomingEvent direct_event(EventKind kind, const LiveEvent& event, std::string_view room_id, EventSink& catalog) {
  IncomingEvent e;
  e.kind = kind;
  if (event.msg_id != 0) e.message_id = std::to_string(event.msg_id);
  const std::string user_id = event.user.id != 0 ? std::to_string(event.user.id) : "";
  e.viewer = text::cut(!event.user.display_id.empty() ? event.user.display_id : user_id, 120);
  e.user_id = text::cut(user_id, 120);
  e.sender_name = !event.user.nickname.empty() ? event.user.nickname : event.user.display_id;
  switch (kind) {
    case EventKind::like:
      e.like_count = std::clamp<std::int64_t>(event.count, 0, 100000);  // this message's likes only
      e.well_formed = event.count >= 1 && event.count <= 100000;
      break;
    case EventKind::follow:
      e.well_formed = true;
      break;
    case EventKind::gift:
      read_gift(e, event, room_id, catalog);
      break;
  }
  return e;
}

}  // namespace fragtide::receivers
