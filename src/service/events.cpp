/*
 * Takes one event from its caller to the store. The event is first put into its derived form and
 * may be turned down before LOCK is taken; after that a single writer unit loads the creator's row
 * and the event's earlier traces, hands them to decide and writes the effects. Reading and writing
 * share that unit, so two copies of an event cannot both find the receipt missing. Dashboard
 * simulations join the same path with strict off. The change feed is told last, and only if the
 * users row was written.
 */
#include "service/events.hpp"

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "receivers/relay_event.hpp"
#include "service/accounts.hpp"

namespace fragtide::service {
namespace {

constexpr std::size_t kLogRows = 500;

// What the store holds for the event: the creator's row, then the receipt, follow aliases and
// streak total under the event's keys. A receipt already taken makes the event a duplicate, so
// nothing else is read for it.
EventState read_state(db::Connection& c, const Json& user, const LiveEvent& event, std::string now) {
  EventState s;
  s.user_id = user["id"].get<std::int64_t>();
  s.stream_no = user["stream_no"].get<std::int64_t>();
  s.likes = user["likes"].get<std::int64_t>();
  s.kills = user["kills"].get<std::int64_t>();
  s.target = user["target"].get<std::int64_t>();
  s.now = std::move(now);
  if (event.event_id) {
    s.receipt_seen = c.query_one("SELECT 1 AS seen FROM event_receipts WHERE user_id = ? AND "
                                 "stream_no = ? AND external_id = ?",
                                 {s.user_id, s.stream_no, *event.event_id})
                         .has_value();
    // From here followed and streak_counted keep their defaults, which then mean "not looked up"
    // rather than "none stored". An event without an id skips this check and is always read in
    // full.
    if (s.receipt_seen) return s;
  }
  for (const auto& alias : event.follow_aliases) {
    s.followed = c.query_one("SELECT 1 AS seen FROM follows WHERE user_id = ? AND stream_no = ? "
                             "AND viewer_id = ?",
                             {s.user_id, s.stream_no, alias})
                     .has_value();
    // Each pass overwrites followed, so without the break a later alias that is missing would
    // erase an earlier hit.
    if (s.followed) break;
  }
  if (event.streak_key) {
    auto row = c.query_one(
        "SELECT counted FROM gift_combos WHERE user_id = ? AND stream_no = ? AND combo_key = ?",
        {s.user_id, s.stream_no, *event.streak_key});
    // No row means nothing of this streak was counted yet, and the default 0 stands.
    if (row) s.streak_counted = (*row)["counted"].get<std::int64_t>();
  }
  return s;
}

void append_log(db::Connection& c, const LogEntry& e) {
  c.exec("INSERT INTO events (user_id, stream_no, kind, label, field, delta, external_id, "
         "created_at, source, gift_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {e.user_id, e.stream_no, e.kind, e.label, e.field, e.delta, e.external_id, e.created_at,
          e.source, e.gift_key});
}

}  // namespace

void log_event(db::Connection& c, std::int64_t user_id, std::int64_t stream_no,
               std::string_view kind, std::string_view label,
               std::optional<std::string_view> field, std::int64_t delta,
               std::optional<std::string> external_id, std::string_view source,
               std::string_view gift_key) {
  // The braces fill LogEntry by position, so reordering its members would silently put texts in
  // the wrong columns. The last one, created_at, is the time of this call.
  append_log(c, LogEntry{user_id, stream_no, std::string(kind), std::string(label),
                         field ? std::optional<std::string>(*field) : std::nullopt, delta,
                         std::move(external_id), std::string(source), std::string(gift_key),
                         now()});
}

// The user id is bound twice: inside, so that the 500 newest are counted for this creator alone;
// outside, so that other creators' rows are not deleted. With 503 rows the three lowest ids go;
// with 500 or fewer nothing does.
void trim_event_log(db::Connection& c, std::int64_t user_id) {
  c.exec("DELETE FROM events WHERE user_id = ? AND id NOT IN "
         "(SELECT id FROM events WHERE user_id = ? ORDER BY id DESC LIMIT ?)",
         {user_id, user_id, static_cast<std::int64_t>(kLogRows)});
}

void apply(const Effects& effects, db::Connection& c, const Seams& seams) {
  const std::int64_t user_id = effects.user_id;
  const std::int64_t stream_no = effects.stream_no;
  if (effects.receipt)
    c.exec("INSERT INTO event_receipts (user_id, stream_no, external_id) VALUES (?, ?, ?)",
           {user_id, stream_no, *effects.receipt});
  // Some aliases may already be stored while others are new, which read_state cannot tell since it
  // stops at the first hit; OR IGNORE lets the new ones in beside the old.
  for (const auto& alias : effects.follow_aliases)
    c.exec("INSERT OR IGNORE INTO follows (user_id, stream_no, viewer_id) VALUES (?, ?, ?)",
           {user_id, stream_no, alias});
  // The total replaces the stored one and is not added to it: 3 stored and a streak_total of 5
  // leaves 5, not 8.
  if (effects.streak_total)
    c.exec("INSERT INTO gift_combos (user_id, stream_no, combo_key, counted) VALUES (?, ?, ?, ?) "
           "ON CONFLICT (user_id, stream_no, combo_key) DO UPDATE SET counted = excluded.counted",
           {user_id, stream_no, effects.streak_key, *effects.streak_total});
  if (effects.notice) {
    // Copied because effects is const and the catalog entry may still have to be filled in.
    // Without look_up_catalog the entry stays as decided, even when empty.
    GiftNotice notice = *effects.notice;
    if (effects.look_up_catalog) notice.catalog_entry = seams.catalog().find(notice.gift_id);
    seams.notices().enqueue(c, notice);
  }
  if (const auto& w = effects.counters) {
    // Both forms write absolute values, correct only because the state was read in this same unit.
    // The like-only form leaves last_event untouched.
    if (w->field)
      // The column name comes from the fixed action table, never from the payload.
      c.exec("UPDATE users SET " + *w->field +
                 " = ?, likes = ?, revision = revision + 1, last_event = ? WHERE id = ?",
             {w->value, w->likes, w->last_event, user_id});
    else
      c.exec("UPDATE users SET likes = ?, revision = revision + 1 WHERE id = ?",
             {w->likes, user_id});
  }
  if (effects.log) append_log(c, *effects.log);
  // Trimming follows the append so that the new row counts towards the limit: 500 rows become 501,
  // then the oldest is dropped.
  if (effects.trim_log) trim_event_log(c, user_id);
}

Json process_event_in(db::Connection& c, const ServiceCore& core, std::int64_t user_id,
                      const LiveEvent& event, bool& changed) {
  auto user = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
  if (!user) throw Refusal(404);
  const EventState state = read_state(c, *user, event, now());
  // Rules text that does not parse counts as an empty object, so the event is still decided.
  const Json rules = parse_json((*user)["rules"].get<std::string>()).value_or(Json::object());
  Effects effects = decide(event, state, rules);
  apply(effects, c, core.seams);
  // An event that left only a receipt or a follow alias did not move the revision, so it reports
  // no change.
  changed = effects.counters.has_value();
  // A member of a local is not moved implicitly on return; without std::move the JSON would be
  // copied.
  return std::move(effects.result);
}

Json process_event(const ServiceCore& core, std::int64_t user_id, receivers::IncomingEvent incoming,
                   bool strict, const std::string& source) {
  const LiveEvent event = read_event(std::move(incoming), strict, source);
  if (auto reason = refusal_before_store(event)) return not_applied(*reason);

  bool changed = false;
  Json result;
  {
    std::lock_guard lock(core.lock);
    result = core.database.writer_unit(strict ? 1.0 : 15.0, [&](db::Connection& c) {
      return process_event_in(c, core, user_id, event, changed);
    });
  }
  // Runs outside the lock's scope, so woken streams do not compete with this call for LOCK. If the
  // unit throws, this line is not reached.
  if (changed) core.changes.notify(user_id);
  return result;
}

Json simulate_event(const ServiceCore& core, std::int64_t user_id, std::string_view kind, const Json& data) {
  // Read exactly as the relay's frames are, so that a simulation behaves as the real event.
  auto event = receivers::read_relay_event(text::lower(text::trim(kind)), data);
  if (!event) return not_applied("unsupported");
  return process_event(core, user_id, std::move(*event), false, "simulation");
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A body without data gets an empty object, while event must be present.
const web::Schema& event_body_schema() {
  static const web::Schema schema{web::text_field("event").require(),
                                  web::object_field("data").otherwise(Json::object())};
  return schema;
}

void register_event_routes(web::App& app, const ServiceCore& core, web::Guard session) {
  const auto options = web::RouteOptions::guarded(std::move(session), event_body_schema());
  // The handler holds core by reference, so core must outlive the app. The creator comes from the
  // request state, not from the body.
  app.post(
      "/api/event",
      [&core](web::Request& request) {
        protect_origin(request);
        const std::int64_t user_id = request.state["user"]["id"].get<std::int64_t>();
        return web::Response::json(simulate_event(core, user_id, request.json["event"].get<std::string>(),
                                                  request.json["data"]));
      },
      options);
}

}  // namespace fragtide::service
