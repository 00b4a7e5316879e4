#include "receivers/relay_event.hpp"

#include <initializer_list>

#include "common/json.hpp"
#include "common/text.hpp"

namespace fragtide::receivers {
namespace {

// Text of the first of `values` that is true, or nothing.
std::optional<std::string> first_true_text(std::initializer_list<const Json*> values) {
  for (const Json* v : values)
    if (truthy(*v)) return text_value(*v);
  return std::nullopt;
}

// The message id: the first true of msgId, msg_id, eventId, else eventId's own text when it is
// there and not null; nothing when that is blank.
std::optional<std::string> message_id(const Json& p) {
  auto id = first_true_text({&member(p, "msgId"), &member(p, "msg_id"), &member(p, "eventId")});
  if (!id) {
    if (!has_member(p, "eventId") || member(p, "eventId").is_null()) return std::nullopt;
    id = text_value(member(p, "eventId"));
  }
  if (text::trim(*id).empty()) return std::nullopt;
  return id;
}

// A count as a receiver must send it: not a boolean, digits only, and 1..limit.
bool positive_count(const Json& v, std::int64_t limit) {
  if (v.is_boolean()) return false;
  const std::string t = text_value(v);
  if (!text::all_ascii_digits(t)) return false;
  const auto n = number(Json(t), 0, limit + 1);
  return n > 0 && n <= limit;
}

bool is_one(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  return false;
}

// `name` when the message has that member, else `fallback` (absent members are not looked at
// further, present ones are taken even when null).
const Json& present_or(const Json& p, const char* name, const Json& fallback) {
  return has_member(p, name) ? member(p, name) : fallback;
}

bool well_formed(const IncomingEvent& e, const Json& p) {
  if (e.kind == EventKind::like) return positive_count(member(p, "likeCount"), 100000);
  if (e.kind != EventKind::gift) return true;
  const Json& type = present_or(p, "giftType", member(member(p, "gift"), "type"));
  if (type.is_boolean() || !text::all_ascii_digits(text_value(type))) return false;
  if (!positive_count(member(p, "repeatCount"), 10000)) return false;
  if (number(Json(text_value(type))) != 1) return true;
  // A streakable gift: its end flag may be left out only when the streak is fully keyed.
  const bool keyed = !e.group_id.empty() && !e.viewer.empty() &&
                     !text::trim(e.gift_name.empty() ? e.gift_id : e.gift_name).empty();
  if (keyed && !has_member(p, "repeatEnd")) return true;
  const Json& end = member(p, "repeatEnd");
  if (end.is_boolean()) return true;
  if (end.is_number_integer() || end.is_number_unsigned())
    return end.get<std::int64_t>() == 0 || end.get<std::int64_t>() == 1;
  return false;
}

}  // namespace

std::optional<IncomingEvent> read_relay_event(std::string_view kind_name, const Json& p) {
  const auto kind = event_kind(kind_name);
  if (!kind) return std::nullopt;
  const Json& user = member(p, "user");
  const Json& gift = member(p, "gift");

  IncomingEvent e;
  e.kind = *kind;
  e.message_id = message_id(p);
  e.viewer = text::cut(first_true_text({&member(user, "uniqueId"), &member(p, "uniqueId"), &member(user, "userId"),
                                        &member(p, "userId"), &member(user, "displayId")})
                           .value_or(""),
                       120);
  if (truthy(member(user, "userId"))) e.user_id = text::cut(text_value(member(user, "userId")), 120);
  e.sender_name =
      first_true_text({&member(user, "nickname"), &member(user, "uniqueId"), &member(p, "nickname")}).value_or("");

  e.like_count = number(present_or(p, "likeCount", present_or(p, "count", Json(0))), 0, 100000);

  e.gift_name = first_true_text({&member(p, "giftName"), &member(gift, "name")}).value_or("");
  e.gift_id = first_true_text({&member(p, "giftId"), &member(gift, "id")}).value_or("");
  e.gift_type = number(present_or(p, "giftType", member(gift, "type")));
  e.gift_count = number(present_or(p, "repeatCount", present_or(p, "count", Json(1))), 1, 10000);
  e.repeat_end = is_one(member(p, "repeatEnd"));
  if (truthy(member(p, "groupId"))) e.group_id = text_value(member(p, "groupId"));
  e.receipt_gift_id = text::cut(text_value(present_or(p, "giftId", member(gift, "id"))), 24);
  e.receipt_repeat_count = number(member(p, "repeatCount"), 0, 10000);

  e.well_formed = well_formed(e, p);
  return e;
}

}  // namespace fragtide::receivers
