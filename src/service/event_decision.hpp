#pragma once
// The decision half of live event processing: what one like, follow or gift does to the
// creator's state, worked out from the event, what the store already holds about it and the
// creator's rules. No store, no clock, no I/O: process_event (events.hpp) reads the state, calls
// decide and applies the effects inside one unit of work under LOCK.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "receivers/incoming_event.hpp"
#include "service/seams/notice_sink.hpp"

namespace fragtide::service {

// Result of process_event: {"ok": true, "applied": false, "reason": R} or
// {"ok": true, "applied": true, "field": F, "delta": D}.
Json not_applied(std::string_view reason);

// One event as processing sees it: the event as its receiver (or the simulation route) read it,
// how it came in, and everything derived from it, computed once.
struct LiveEvent {
  receivers::IncomingEvent event;
  bool strict = false;  // a received event: it must be well formed and identifiable
  std::string source;
  bool simulation = false;
  std::string gift_id;     // the catalog id, trimmed; empty when none
  std::string gift_label;  // the gift's name, else its id; trimmed
  std::string group_id;    // the streak group (prefixed for simulations); empty when none
  bool streak_key_available = false;
  // Where the store records the event: its receipt identity (prefixed for simulations), the
  // aliases of a follow's viewer (likewise) and the streak key of a streakable gift.
  std::optional<std::string> event_id;
  std::vector<std::string> follow_aliases;
  std::optional<std::string> streak_key;
};

// strict: a received event; source: "tikfinity", "tiktoklive", "simulation" or "local".
LiveEvent read_event(receivers::IncomingEvent event, bool strict, const std::string& source);

// "invalid payload": the refusal that needs no store, so that no LOCK is taken for it. decide
// gives the same answer for such an event.
std::optional<std::string_view> refusal_before_store(const LiveEvent& event);

// What the store holds for the event when its unit of work begins.
struct EventState {
  std::int64_t user_id = 0;
  std::int64_t stream_no = 0;
  std::int64_t likes = 0;
  std::int64_t kills = 0;
  std::int64_t target = 0;
  bool receipt_seen = false;        // event_receipts holds event_id in this stream
  bool followed = false;            // follows holds one of follow_aliases in this stream
  std::int64_t streak_counted = 0;  // gift_combos' total of streak_key, 0 when none
  std::string now;                  // time text of a log entry
};

// One row of the event log.
struct LogEntry {
  std::int64_t user_id = 0;
  std::int64_t stream_no = 0;
  std::string kind;
  std::string label;
  std::optional<std::string> field;
  std::int64_t delta = 0;
  std::optional<std::string> external_id;
  std::string source = "local";
  std::string gift_key;
  std::string created_at;
  bool operator==(const LogEntry&) const = default;
};

// The write to the creator's users row; it always raises the revision by one.
struct CounterWrite {
  std::int64_t likes = 0;
  std::optional<std::string> field;  // "kills" or "target"; none: only the like total moves
  std::int64_t value = 0;
  std::string last_event;
  bool operator==(const CounterWrite&) const = default;
};

// What one event does. apply writes it in this order, all in the event's unit of work; an
// early refusal keeps what was decided before it (a receipt stays, so does a follow alias).
struct Effects {
  Json result;
  std::int64_t user_id = 0;
  std::int64_t stream_no = 0;
  std::optional<std::string> receipt;
  std::vector<std::string> follow_aliases;
  std::optional<std::int64_t> streak_total;  // the new counted total of the event's streak key
  std::string streak_key;
  // The gift's notice, with the catalog entry its receiver found when the receiver looked the
  // gift up; when it did not, apply looks it up (look_up_catalog).
  std::optional<GiftNotice> notice;
  bool look_up_catalog = false;
  std::optional<CounterWrite> counters;
  std::optional<LogEntry> log;
  bool trim_log = false;
};

Effects decide(const LiveEvent& event, const EventState& state, const Json& rules);

}  // namespace fragtide::service
