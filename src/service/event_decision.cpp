#include "service/event_decision.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/json.hpp"
#include "common/text.hpp"
#include "service/rules.hpp"

namespace fragtide::service {
namespace {

constexpr std::int64_t kCounterMax = 999999;

using receivers::EventKind;

std::string sender_name(const LiveEvent& e) {
  if (!e.event.sender_name.empty()) return e.event.sender_name;
  if (!e.event.viewer.empty()) return e.event.viewer;
  return "送信者不明";
}

// How many gifts this message adds. A streakable gift with a streak key reports a running total:
// only the part above the total already counted is new, and a higher total is stored, so that
// totals 1, 3, 3, 5 count 1, 2, 0, 2 whatever the order or repetition.
std::int64_t gift_count(const LiveEvent& e, const EventState& s, Effects& out) {
  const std::int64_t count = e.event.gift_count;
  if (e.event.gift_type != 1) return count;
  if (e.streak_key) {
    if (count > s.streak_counted) {
      out.streak_key = *e.streak_key;
      out.streak_total = count;
    }
    return std::max<std::int64_t>(0, count - s.streak_counted);
  }
  return e.event.repeat_end ? count : 0;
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
  return LogEntry{s.user_id,  s.stream_no, std::string(receivers::event_kind_name(e.event.kind)),
                  std::move(label), std::move(field), delta, e.event_id, e.source, std::move(gift_key), s.now};
}

// Fills `out` step by step and returns the result; an early return keeps the effects decided
// before it.
Json decide_into(const LiveEvent& e, const EventState& s, const Json& rules, Effects& out) {
  if (auto reason = refusal_before_store(e)) return not_applied(*reason);
  const EventKind kind = e.event.kind;
  const bool streak_gift = kind == EventKind::gift && e.event.gift_type == 1;
  const bool grouped = !e.group_id.empty();
  const bool has_viewer = !e.event.viewer.empty();
  if (e.strict && !e.event_id && !(kind == EventKind::follow && has_viewer) && !(streak_gift && grouped && has_viewer))
    return not_applied("unidentifiable");
  if (streak_gift && !e.streak_key_available && !e.event.repeat_end) return not_applied("gift streak in progress");
  if (e.event_id) {
    if (s.receipt_seen) return not_applied("duplicate");
    // From here on the receipt stays, whatever the outcome: a second delivery is a duplicate.
    out.receipt = e.event_id;
  }

  std::int64_t multiplicity = 1;
  std::int64_t likes = s.likes;
  std::string label;
  const Json* rule = nullptr;

  if (kind == EventKind::like) {
    const std::int64_t count = e.event.like_count;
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
  } else if (kind == EventKind::follow) {
    out.follow_aliases = e.follow_aliases;  // recorded whatever follows: the viewer was seen
    if (s.followed) return not_applied("already followed");
    rule = &member(rules, "follow");
    if (!rule_enabled(*rule)) return not_applied("disabled");
    label = has_viewer ? "NEW FOLLOW · @" + e.event.viewer : "NEW FOLLOW";
  } else {
    if (e.gift_label.empty()) return not_applied("unknown gift");
    rule = choose_gift_rule(rules, e.gift_id, e.gift_label);
    multiplicity = gift_count(e, s, out);
    // Every counted gift is noticed, whether or not a rule counts it; with the catalog entry
    // its receiver found, or one apply looks up.
    if (multiplicity != 0) {
      out.notice = GiftNotice{s.user_id, e.gift_id, e.gift_label, sender_name(e), multiplicity, e.source,
                              e.event.catalog_looked_up ? e.event.catalog_entry : std::nullopt, e.event.viewer};
      out.look_up_catalog = !e.event.catalog_looked_up && !e.gift_id.empty();
    }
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
                      kind == EventKind::gift ? text_value(member(*rule, "id")) : "");
  out.trim_log = true;
  return Json{{"ok", true}, {"applied", true}, {"field", field}, {"delta", next - current}};
}

}  // namespace

Json not_applied(std::string_view reason) {
  return Json{{"ok", true}, {"applied", false}, {"reason", reason}};
}

LiveEvent read_event(receivers::IncomingEvent event, bool strict, const std::string& source) {
  LiveEvent e;
  e.event = std::move(event);
  e.strict = strict;
  e.source = source;
  e.simulation = source == "simulation";
  const receivers::IncomingEvent& in = e.event;
  // A simulated streak is a streak of its own, apart from any real one with the same group.
  const std::string prefix = e.simulation ? "simulation:" : "";
  if (!in.group_id.empty()) e.group_id = prefix + in.group_id;
  e.gift_id = text::trim(in.gift_id);
  e.gift_label = text::trim(in.gift_name.empty() ? in.gift_id : in.gift_name);
  e.streak_key_available = !e.group_id.empty() && !in.viewer.empty() && !e.gift_label.empty();

  const bool streak_gift = in.kind == EventKind::gift && in.gift_type == 1;
  if (in.message_id) {
    if (streak_gift && !e.group_id.empty())
      e.event_id = "gift:" + text::cut(*in.message_id, 100) + ":" + text::cut(e.group_id, 120) + ":" +
                   std::to_string(in.receipt_repeat_count) + ":" + in.receipt_gift_id;
    else
      e.event_id = std::string(receivers::event_kind_name(in.kind)) + ":" + text::cut(*in.message_id, 150);
    e.event_id = prefix + *e.event_id;
  }
  if (in.kind == EventKind::follow && !in.viewer.empty()) {
    e.follow_aliases.push_back(prefix + in.viewer);
    if (!in.user_id.empty()) e.follow_aliases.push_back(prefix + in.user_id);
  }
  if (streak_gift) {
    const std::string& key_gift_id = in.gift_id.empty() ? e.gift_label : in.gift_id;
    if (!e.group_id.empty() && !in.viewer.empty() && !key_gift_id.empty())
      e.streak_key = in.viewer + ":" + key_gift_id + ":" + text::cut(e.group_id, 120);
  }
  return e;
}

std::optional<std::string_view> refusal_before_store(const LiveEvent& event) {
  if (event.strict && !event.event.well_formed) return "invalid payload";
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
