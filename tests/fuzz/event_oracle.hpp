#pragma once
// What every decision about one live event must hold, whatever its payload: a moved counter stays
// within its bounds, an applied result names the move it made, and the same event delivered again
// once its effects are stored counts nothing when it can be recognised (its receipt, its streak
// key or its follower). Shared by the relay frame and request body targets.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>

#include "fuzz_support.hpp"
#include "service/event_decision.hpp"
#include "service/rules.hpp"

namespace fragtide::fuzz {

// Rules with every action in use: the defaults (Rose by name) plus catalog-id gift rules, one of
// them lowering. Rules the rules check refuses would end every decision in that refusal, which
// the code under test may count as a failed event: they stop the run instead.
inline const Json& fuzz_rules() {
  static const Json rules = [] {
    Json r = service::default_rules();
    r["gifts"].push_back(Json{{"id", "g1"}, {"name", "Rose by id"}, {"gift_id", "5655"},
                              {"enabled", true}, {"action", "kills_minus"}, {"amount", 1000}});
    r["gifts"].push_back(Json{{"id", "g2"}, {"name", "GG"}, {"gift_id", "6064"},
                              {"enabled", true}, {"action", "target_minus"}, {"amount", 3}});
    try {
      return service::validate_rules(r);
    } catch (...) {
      require(false, "the fuzz rules pass the rules check");
      return Json();
    }
  }();
  return rules;
}

// Store states near the counters' bounds and in between; one is picked per input.
inline service::EventState fuzz_state(std::string_view input) {
  service::EventState s;
  s.user_id = 7;
  s.stream_no = 3;
  s.now = "2026-01-01 00:00:00";
  switch (std::hash<std::string_view>{}(input) % 3) {
    case 0: s.kills = 0; s.target = 1; break;
    case 1: s.kills = 999999; s.target = 999999; s.likes = 99; break;
    default: s.kills = 12; s.target = 30; s.likes = 4321; s.streak_counted = 2; break;
  }
  return s;
}

inline bool applied(const Json& result) {
  const auto it = result.find("applied");
  return it != result.end() && *it == true;
}

// The store after the effects were written, as the next delivery reads it.
inline service::EventState stored_after(const service::Effects& e, service::EventState s) {
  s.receipt_seen = e.receipt.has_value();
  s.followed = s.followed || !e.follow_aliases.empty();
  if (e.streak_total) s.streak_counted = *e.streak_total;
  if (const auto& w = e.counters) {
    s.likes = w->likes;
    if (w->field == "kills") s.kills = w->value;
    if (w->field == "target") s.target = w->value;
  }
  return s;
}

// Decides the event against `state` and checks the decision and a second delivery of it.
inline Json check_decision(const service::LiveEvent& event, const service::EventState& state,
                           const Json& rules) {
  const service::Effects first = service::decide(event, state, rules);
  require(first.result.is_object() && first.result.value("ok", false), "a decision answers ok");
  if (const auto& w = first.counters) {
    require(w->likes >= state.likes, "the like total never goes down");
    if (w->field) {
      require(*w->field == "kills" || *w->field == "target", "only kills or target move");
      const bool kills = *w->field == "kills";
      const std::int64_t current = kills ? state.kills : state.target;
      const std::int64_t lo = kills ? 0 : 1;
      require(w->value >= std::min(lo, current) && w->value <= std::max<std::int64_t>(999999, current),
              "a counter stays within its bounds");
      require(applied(first.result) && first.result["field"] == *w->field &&
                  first.result["delta"] == w->value - current,
              "the result names the move that is written");
    }
  }
  require(!applied(first.result) || (first.counters && first.counters->field),
          "an applied event writes a counter");
  const bool recognisable = first.receipt || event.streak_key || !first.follow_aliases.empty();
  if (applied(first.result) && recognisable) {
    const service::Effects again = service::decide(event, stored_after(first, state), rules);
    require(!applied(again.result), "the same event delivered again counts nothing");
  }
  return first.result;
}

}  // namespace fragtide::fuzz
