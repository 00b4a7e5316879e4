#include "service/events.hpp"

#include <algorithm>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "service/accounts.hpp"
#include "service/rules.hpp"

namespace fragtide::service {
namespace {

constexpr std::int64_t kCounterMax = 999999;
constexpr std::size_t kLogRows = 500;

// Text of the first member (by path) whose value is true, or nullopt.
std::optional<std::string> first_true_text(std::initializer_list<const Json*> values) {
  for (const Json* v : values)
    if (truthy(*v)) return text_value(*v);
  return std::nullopt;
}

// The derived values of one payload, computed once.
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

std::string sender_name(const Json& p, const Derived& d) {
  const Json& user = member(p, "user");
  auto name = first_true_text({&member(user, "nickname"), &member(user, "uniqueId"),
                               &member(p, "nickname")});
  if (name) return *name;
  if (!d.viewer.empty()) return d.viewer;
  return "送信者不明";
}

// How many gifts this message adds; for streakable gifts the running total is stored so that
// totals 1, 3, 3, 5 count 1, 2, 0, 2 whatever the order or repetition.
std::int64_t gift_count(db::Connection& c, std::int64_t user_id, std::int64_t stream_no,
                        const Json& p, const Derived& d) {
  const Json& count_member = has_member(p, "repeatCount") ? member(p, "repeatCount")
                             : has_member(p, "count")     ? member(p, "count")
                                                          : Json(1);
  const std::int64_t count = number(count_member, 1, 10000);
  if (d.gift_type != 1) return count;

  const Json& gift = member(p, "gift");
  std::string key_gift_id =
      first_true_text({&member(p, "giftId"), &member(gift, "id")}).value_or(d.gift_label);
  const Json& group = member(p, "groupId");
  if (truthy(group) && !d.viewer.empty() && !key_gift_id.empty()) {
    std::string key = d.viewer + ":" + key_gift_id + ":" + text::cut(text_value(group), 120);
    auto row = c.query_one(
        "SELECT counted FROM gift_combos WHERE user_id = ? AND stream_no = ? AND combo_key = ?",
        {user_id, stream_no, key});
    const std::int64_t already = row ? (*row)["counted"].get<std::int64_t>() : 0;
    if (count > already)
      c.exec("INSERT INTO gift_combos (user_id, stream_no, combo_key, counted) VALUES (?, ?, ?, ?) "
             "ON CONFLICT (user_id, stream_no, combo_key) DO UPDATE SET counted = excluded.counted",
             {user_id, stream_no, key, count});
    return std::max<std::int64_t>(0, count - already);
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
  auto id = message_id(p);
  if (!id) return std::nullopt;
  const Derived d = derive(p);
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

void log_event(db::Connection& c, std::int64_t user_id, std::int64_t stream_no,
               std::string_view kind, std::string_view label,
               std::optional<std::string_view> field, std::int64_t delta,
               std::optional<std::string> external_id, std::string_view source,
               std::string_view gift_key) {
  c.exec("INSERT INTO events (user_id, stream_no, kind, label, field, delta, external_id, "
         "created_at, source, gift_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {user_id, stream_no, kind, label,
          field ? db::Param(*field) : db::Param(nullptr), delta, external_id, now(), source,
          gift_key});
}

void trim_event_log(db::Connection& c, std::int64_t user_id) {
  c.exec("DELETE FROM events WHERE user_id = ? AND id NOT IN "
         "(SELECT id FROM events WHERE user_id = ? ORDER BY id DESC LIMIT ?)",
         {user_id, user_id, static_cast<std::int64_t>(kLogRows)});
}

Json process_event(const ServiceCore& core, std::int64_t user_id, const std::string& kind,
                   const Json& original, bool strict, const std::string& source) {
  if (kind != "like" && kind != "follow" && kind != "gift") return not_applied("unsupported");
  const bool simulation = source == "simulation";
  Json payload = original.is_object() ? original : Json::object();
  if (simulation && truthy(member(payload, "groupId")))
    payload["groupId"] = "simulation:" + text_value(payload["groupId"]);
  if (strict && !valid_live_payload(kind, payload)) return not_applied("invalid payload");

  bool changed = false;
  Json result;
  {
    std::lock_guard lock(core.lock);
    result = core.database.unit(strict ? 1.0 : 15.0, [&](db::Connection& c) -> Json {
      auto user = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
      if (!user) throw Refusal(404);
      const std::int64_t stream_no = (*user)["stream_no"].get<std::int64_t>();
      const Derived d = derive(payload);

      std::optional<std::string> event_id = get_event_id(kind, payload);
      if (event_id && simulation) event_id = "simulation:" + *event_id;
      const bool streak_gift = kind == "gift" && d.gift_type == 1;
      const bool grouped = truthy(member(payload, "groupId"));

      if (strict && !event_id && !(kind == "follow" && !d.viewer.empty()) &&
          !(streak_gift && grouped && !d.viewer.empty()))
        return not_applied("unidentifiable");
      if (streak_gift && !d.streak_key_available && !is_one(member(payload, "repeatEnd")))
        return not_applied("gift streak in progress");
      if (event_id) {
        if (c.query_one("SELECT 1 AS seen FROM event_receipts WHERE user_id = ? AND stream_no = ? "
                        "AND external_id = ?",
                        {user_id, stream_no, *event_id}))
          return not_applied("duplicate");
        // From here on the receipt stays, whatever the outcome: a second delivery is a duplicate.
        c.exec("INSERT INTO event_receipts (user_id, stream_no, external_id) VALUES (?, ?, ?)",
               {user_id, stream_no, *event_id});
      }

      const Json rules = parse_json((*user)["rules"].get<std::string>()).value_or(Json::object());
      std::int64_t multiplicity = 1;
      std::int64_t likes = (*user)["likes"].get<std::int64_t>();
      std::string label;
      const Json* rule = nullptr;

      if (kind == "like") {
        const Json& count_member = has_member(payload, "likeCount") ? member(payload, "likeCount")
                                   : has_member(payload, "count")   ? member(payload, "count")
                                                                    : Json(0);
        const std::int64_t count = number(count_member, 0, 100000);
        if (count == 0) return not_applied("no likes");
        const std::int64_t old_likes = likes;
        likes += count;
        const std::int64_t step = number(member(member(rules, "like"), "step"), 1, 100000);
        multiplicity = likes / step - old_likes / step;
        rule = &member(rules, "like");
        if (multiplicity <= 0 || !rule_enabled(*rule)) {
          c.exec("UPDATE users SET likes = ?, revision = revision + 1 WHERE id = ?",
                 {likes, user_id});
          changed = true;
          if (event_id)
            log_event(c, user_id, stream_no, "like", "いいねを受信", std::nullopt, 0, event_id,
                      source);
          return not_applied("below threshold");
        }
        label = "LIKE COMBO ×" + std::to_string(multiplicity);
      } else if (kind == "follow") {
        if (!d.viewer.empty()) {
          const std::string prefix = simulation ? "simulation:" : "";
          std::vector<std::string> aliases{prefix + d.viewer};
          const Json& numeric = member(member(payload, "user"), "userId");
          if (truthy(numeric)) aliases.push_back(prefix + text::cut(text_value(numeric), 120));
          bool seen = false;
          for (const auto& alias : aliases)
            seen = seen || c.query_one("SELECT 1 AS seen FROM follows WHERE user_id = ? AND "
                                       "stream_no = ? AND viewer_id = ?",
                                       {user_id, stream_no, alias});
          for (const auto& alias : aliases)
            c.exec("INSERT OR IGNORE INTO follows (user_id, stream_no, viewer_id) VALUES (?, ?, ?)",
                   {user_id, stream_no, alias});
          if (seen) return not_applied("already followed");
        }
        rule = &member(rules, "follow");
        if (!rule_enabled(*rule)) return not_applied("disabled");
        label = d.viewer.empty() ? "NEW FOLLOW" : "NEW FOLLOW · @" + d.viewer;
      } else {
        if (d.gift_label.empty()) return not_applied("unknown gift");
        const std::string gift_id = text::trim(
            first_true_text({&member(payload, "giftId"), &member(member(payload, "gift"), "id")})
                .value_or(""));
        rule = choose_gift_rule(rules, gift_id, d.gift_label);
        multiplicity = gift_count(c, user_id, stream_no, payload, d);
        if (multiplicity != 0 && core.hooks.enqueue_notice) {
          GiftNotice notice{user_id,      gift_id, d.gift_label, sender_name(payload, d),
                            multiplicity, source,  std::nullopt, d.viewer};
          if (!gift_id.empty() && core.hooks.catalog_find)
            notice.catalog_entry = core.hooks.catalog_find(gift_id);
          core.hooks.enqueue_notice(c, notice);
        }
        if (!rule || !rule_enabled(*rule)) return not_applied("gift not configured");
        if (multiplicity == 0) return not_applied("gift streak already counted / in progress");
        label = text::upper(text_value(member(*rule, "name"))) + " ×" +
                std::to_string(multiplicity);
      }

      const auto action = find_action(text_value(member(*rule, "action")));
      if (!action) throw std::runtime_error("stored rule has an unknown action");
      const std::string field(action->counter);
      const std::int64_t current = (*user)[field].get<std::int64_t>();
      const std::int64_t delta =
          action->sign * number(member(*rule, "amount"), 1, 1000) * multiplicity;
      const std::int64_t next = bounded(current, delta, field == "kills" ? 0 : 1);
      // The column name comes from the fixed action table, never from the payload.
      c.exec("UPDATE users SET " + field +
                 " = ?, likes = ?, revision = revision + 1, last_event = ? WHERE id = ?",
             {next, likes, label, user_id});
      changed = true;
      log_event(c, user_id, stream_no, kind, label, field, next - current, event_id, source,
                kind == "gift" ? text_value(member(*rule, "id")) : "");
      trim_event_log(c, user_id);
      return Json{{"ok", true}, {"applied", true}, {"field", field}, {"delta", next - current}};
    });
  }
  if (changed) core.changes.notify(user_id);
  return result;
}

void register_event_routes(web::App& app, const ServiceCore& core, web::Guard session) {
  web::RouteOptions options;
  options.guard = std::move(session);
  options.body = web::Schema{web::text_field("event").require(),
                             web::object_field("data").otherwise(Json::object())};
  app.post(
      "/api/event",
      [&core](web::Request& request) {
        protect_origin(request);
        const std::int64_t user_id = request.state["user"]["id"].get<std::int64_t>();
        const std::string kind = text::lower(text::trim(request.json["event"].get<std::string>()));
        return web::Response::json(
            process_event(core, user_id, kind, request.json["data"], false, "simulation"));
      },
      options);
}

}  // namespace fragtide::service
