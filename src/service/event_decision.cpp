#include "service/event_decision.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/json.hpp"
#include "common/text.hpp"
#include "service/rules.hpp"

namespace fragtide::service {
namespace {

constexpr std::int64_t kCounterMax = 999999;

// Text of the first member (by path) whose value is true, or nullopt.
std::optional<std::string> first_true_text(std::initializer_list<const Json*> values) {
  for (const Json* v : values)
    if (truthy(*v)) return text_value(*v);
  return std::nullopt;
}

// The values every step reads from the payload.
struct Derived {
  std::string viewer;
  std::string gift_label;
  std::int64_t gift_type = 0;
  bool streak_key_available = false;
};

Derived derive(const Json& p) {
  const Json& user = member(p, "user");
  const Json& gift = member(p, "gift");
  Derived d;
  d.viewer = text::cut(first_true_text({&member(user, "uniqueId"), &member(p, "uniqueId"),
                                        &member(user, "userId"), &member(p, "userId"),
                                        &member(user, "displayId")})
                           .value_or(""),
                       120);
  d.gift_label = text::trim(first_true_text({&member(p, "giftName"), &member(gift, "name"),
                                             &member(p, "giftId"), &member(gift, "id")})
                                .value_or(""));
  d.gift_type = has_member(p, "giftType") ? number(member(p, "giftType"))
                                          : number(member(gift, "type"));
  d.streak_key_available = truthy(member(p, "groupId")) && !d.viewer.empty() &&
                           !d.gift_label.empty();
  return d;
}

// Message id text, or nullopt when the event has none.
std::optional<std::string> message_id(const Json& p) {
  auto id = first_true_text({&member(p, "msgId"), &member(p, "msg_id"), &member(p, "eventId")});
  if (!id) {
    if (!has_member(p, "eventId") || member(p, "eventId").is_null()) return std::nullopt;
    id = text_value(member(p, "eventId"));
  }
  if (text::trim(*id).empty()) return std::nullopt;
  return id;
}

std::optional<std::string> event_id_of(const std::string& kind, const Json& p, const Derived& d) {
  auto id = message_id(p);
  if (!id) return std::nullopt;
  const Json& group = member(p, "groupId");
  if (kind == "gift" && d.gift_type == 1 && truthy(group)) {
    const Json& gift_id = has_member(p, "giftId") ? member(p, "giftId")
                                                  : member(member(p, "gift"), "id");
    return "gift:" + text::cut(*id, 100) + ":" + text::cut(text_value(group), 120) + ":" +
           std::to_string(number(member(p, "repeatCount"), 0, 10000)) + ":" +
           text::cut(text_value(gift_id), 24);
  }
  return kind + ":" + text::cut(*id, 150);
}

// Not a boolean, digits only, and 1..limit.
bool positive_count(const Json& v, std::int64_t limit) {
  if (v.is_boolean()) return false;
  std::string t = text_value(v);
  if (!text::all_ascii_digits(t)) return false;
  auto n = number(Json(t), 0, limit + 1);
  return n > 0 && n <= limit;
}

bool is_one(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() == 1.0;
  return false;
}

std::string sender_name(const LiveEvent& e) {
  const Json& user = member(e.payload, "user");
  auto name = first_true_text({&member(user, "nickname"), &member(user, "uniqueId"),
                               &member(e.payload, "nickname")});
  if (name) return *name;
  if (!e.viewer.empty()) return e.viewer;
  return "送信者不明";
}

// How many gifts this message adds. A streakable gift with a streak key reports a running total:
// only the part above the total already counted is new, and a higher total is stored, so that
// totals 1, 3, 3, 5 count 1, 2, 0, 2 whatever the order or repetition.
std::int64_t gift_count(const LiveEvent& e, const EventState& s, Effects& out) {
  const Json& p = e.payload;
  const Json& count_member = has_member(p, "repeatCount") ? member(p, "repeatCount")
                             : has_member(p, "count")     ? member(p, "count")
                                                          : Json(1);
  const std::int64_t count = number(count_member, 1, 10000);
  if (e.gift_type != 1) return count;
  if (e.streak_key) {
    if (count > s.streak_counted) {
      out.streak_key = *e.streak_key;
      out.streak_total = count;
    }
    return std::max<std::int64_t>(0, count - s.streak_counted);
  }
  return is_one(member(p, "repeatEnd")) ? count : 0;
}

// The first gift rule for the event: by catalog id when the event carries one, else by name
// (Unicode case-insensitive) among rules without an id, or by a rule named exactly as the id.
const Json* choose_gift_rule(const Json& rules, const std::string& gift_id,
                             const std::string& label) {
  const Json& gifts = member(rules, "gifts");
  if (!gifts.is_array()) return nullptr;
  if (!gift_id.empty())
    for (const Json& rule : gifts)
      if (text_value(member(rule, "gift_id")) == gift_id) return &rule;
  const std::string folded_label = text::casefold(label);
  for (const Json& rule : gifts) {
    const std::string rule_gift_id = text_value(member(rule, "gift_id"));
    if (!gift_id.empty() && !rule_gift_id.empty()) continue;
    const std::string name = text_value(member(rule, "name"));
    if (text::casefold(name) == folded_label || (!gift_id.empty() && name == gift_id)) return &rule;
  }
  return nullptr;
}

bool rule_enabled(const Json& rule) {
  return has_member(rule, "enabled") ? truthy(member(rule, "enabled")) : true;
}

// Applies delta to a counter within its bounds. A counter that a match already pushed past the
// upper bound is never lowered by a raise (nor raised by a lowering): the bound only stops the
// movement in the direction of the change.
std::int64_t bounded(std::int64_t current, std::int64_t delta, std::int64_t lo) {
  const std::int64_t next = current + delta;
  if (delta > 0) return std::min(next, std::max(kCounterMax, current));
  if (delta < 0) return std::max(next, std::min(lo, current));
  return current;
}

LogEntry log_entry(const LiveEvent& e, const EventState& s, std::string label,
                   std::optional<std::string> field, std::int64_t delta, std::string gift_key) {
  return LogEntry{s.user_id, s.stream_no,      e.kind,   std::move(label),     std::move(field),
                  delta,     e.event_id,       e.source, std::move(gift_key),  s.now};
}

// Fills `out` step by step and returns the result; an early return keeps the effects decided
// before it.
Json decide_into(const LiveEvent& e, const EventState& s, const Json& rules, Effects& out) {
  if (auto reason = refusal_before_store(e)) return not_applied(*reason);
  const bool streak_gift = e.kind == "gift" && e.gift_type == 1;
  const bool grouped = truthy(member(e.payload, "groupId"));
  if (e.strict && !e.event_id && !(e.kind == "follow" && !e.viewer.empty()) &&
      !(streak_gift && grouped && !e.viewer.empty()))
    return not_applied("unidentifiable");
  if (streak_gift && !e.streak_key_available && !is_one(member(e.payload, "repeatEnd")))
    return not_applied("gift streak in progress");
  if (e.event_id) {
    if (s.receipt_seen) return not_applied("duplicate");
    // From here on the receipt stays, whatever the outcome: a second delivery is a duplicate.
    out.receipt = e.event_id;
  }

  std::int64_t multiplicity = 1;
  std::int64_t likes = s.likes;
  std::string label;
  const Json* rule = nullptr;

  if (e.kind == "like") {
    const Json& p = e.payload;
    const Json& count_member = has_member(p, "likeCount") ? member(p, "likeCount")
                               : has_member(p, "count")   ? member(p, "count")
                                                          : Json(0);
    const std::int64_t count = number(count_member, 0, 100000);
    if (count == 0) return not_applied("no likes");
    const std::int64_t old_likes = likes;
    likes += count;
    const std::int64_t step = number(member(member(rules, "like"), "step"), 1, 100000);
    multiplicity = likes / step - old_likes / step;
    rule = &member(rules, "like");
    if (multiplicity <= 0 || !rule_enabled(*rule)) {
      out.counters = CounterWrite{likes, std::nullopt, 0, ""};
      if (e.event_id) out.log = log_entry(e, s, "いいねを受信", std::nullopt, 0, "");
      return not_applied("below threshold");
    }
    label = "LIKE COMBO ×" + std::to_string(multiplicity);
  } else if (e.kind == "follow") {
    out.follow_aliases = e.follow_aliases;  // recorded whatever follows: the viewer was seen
    if (s.followed) return not_applied("already followed");
    rule = &member(rules, "follow");
    if (!rule_enabled(*rule)) return not_applied("disabled");
    label = e.viewer.empty() ? "NEW FOLLOW" : "NEW FOLLOW · @" + e.viewer;
  } else {
    if (e.gift_label.empty()) return not_applied("unknown gift");
    const std::string gift_id = text::trim(
        first_true_text({&member(e.payload, "giftId"), &member(member(e.payload, "gift"), "id")})
            .value_or(""));
    rule = choose_gift_rule(rules, gift_id, e.gift_label);
    multiplicity = gift_count(e, s, out);
    // Every counted gift is noticed, whether or not a rule counts it.
    if (multiplicity != 0)
      out.notice = GiftNotice{s.user_id,    gift_id,  e.gift_label, sender_name(e),
                              multiplicity, e.source, std::nullopt, e.viewer};
    if (!rule || !rule_enabled(*rule)) return not_applied("gift not configured");
    if (multiplicity == 0) return not_applied("gift streak already counted / in progress");
    label = text::upper(text_value(member(*rule, "name"))) + " ×" + std::to_string(multiplicity);
  }

  const auto action = find_action(text_value(member(*rule, "action")));
  if (!action) throw std::runtime_error("stored rule has an unknown action");
  const std::string field(action->counter);
  const std::int64_t current = field == "kills" ? s.kills : s.target;
  const std::int64_t delta = action->sign * number(member(*rule, "amount"), 1, 1000) * multiplicity;
  const std::int64_t next = bounded(current, delta, field == "kills" ? 0 : 1);
  out.counters = CounterWrite{likes, field, next, label};
  out.log = log_entry(e, s, label, field, next - current,
                      e.kind == "gift" ? text_value(member(*rule, "id")) : "");
  out.trim_log = true;
  return Json{{"ok", true}, {"applied", true}, {"field", field}, {"delta", next - current}};
}

}  // namespace

Json not_applied(std::string_view reason) {
  return Json{{"ok", true}, {"applied", false}, {"reason", reason}};
}

bool valid_live_payload(const std::string& kind, const Json& p) {
  if (kind == "like") return positive_count(member(p, "likeCount"), 100000);
  if (kind == "gift") {
    const Json& t = has_member(p, "giftType") ? member(p, "giftType")
                                              : member(member(p, "gift"), "type");
    if (t.is_boolean() || !text::all_ascii_digits(text_value(t))) return false;
    if (!positive_count(member(p, "repeatCount"), 10000)) return false;
    if (number(Json(text_value(t))) != 1) return true;
    if (derive(p).streak_key_available && !has_member(p, "repeatEnd")) return true;
    const Json& end = member(p, "repeatEnd");
    if (end.is_boolean()) return true;
    return end.is_number_integer() || end.is_number_unsigned()
               ? (end.get<std::int64_t>() == 0 || end.get<std::int64_t>() == 1)
               : false;
  }
  return true;
}

std::optional<std::string> get_event_id(const std::string& kind, const Json& p) {
  return event_id_of(kind, p, derive(p));
}

LiveEvent read_event(const std::string& kind, const Json& payload, bool strict,
                     const std::string& source) {
  LiveEvent e;
  e.kind = kind;
  e.payload = payload.is_object() ? payload : Json::object();
  e.strict = strict;
  e.source = source;
  e.simulation = source == "simulation";
  e.supported = kind == "like" || kind == "follow" || kind == "gift";
  if (!e.supported) return e;
  Json& p = e.payload;
  if (e.simulation && truthy(member(p, "groupId")))
    p["groupId"] = "simulation:" + text_value(p["groupId"]);
  e.valid = !strict || valid_live_payload(kind, p);

  Derived d = derive(p);
  e.viewer = std::move(d.viewer);
  e.gift_label = std::move(d.gift_label);
  e.gift_type = d.gift_type;
  e.streak_key_available = d.streak_key_available;
  e.event_id = event_id_of(kind, p, d);
  if (e.event_id && e.simulation) e.event_id = "simulation:" + *e.event_id;

  const std::string prefix = e.simulation ? "simulation:" : "";
  if (kind == "follow" && !e.viewer.empty()) {
    e.follow_aliases.push_back(prefix + e.viewer);
    const Json& numeric = member(member(p, "user"), "userId");
    if (truthy(numeric)) e.follow_aliases.push_back(prefix + text::cut(text_value(numeric), 120));
  }
  if (kind == "gift" && e.gift_type == 1) {
    const std::string key_gift_id =
        first_true_text({&member(p, "giftId"), &member(member(p, "gift"), "id")})
            .value_or(e.gift_label);
    const Json& group = member(p, "groupId");
    if (truthy(group) && !e.viewer.empty() && !key_gift_id.empty())
      e.streak_key = e.viewer + ":" + key_gift_id + ":" + text::cut(text_value(group), 120);
  }
  return e;
}

std::optional<std::string_view> refusal_before_store(const LiveEvent& event) {
  if (!event.supported) return "unsupported";
  if (event.strict && !event.valid) return "invalid payload";
  return std::nullopt;
}

Effects decide(const LiveEvent& event, const EventState& state, const Json& rules) {
  Effects out;
  out.user_id = state.user_id;
  out.stream_no = state.stream_no;
  out.result = decide_into(event, state, rules, out);
  return out;
}

}  // namespace fragtide::service
