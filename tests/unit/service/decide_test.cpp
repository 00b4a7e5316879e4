/*
 * Feeds single events to decide, with the creator's state given as a plain value, and checks the
 * Effects that come back. run covers the path: read_relay_event turns a payload into an event,
 * read_event identifies it under a source, and decide weighs it against the state and the rules.
 * An optional left empty in Effects means that this write does not happen. Nothing is stored, so a
 * test that spans several events must carry the state forward by hand, as the streak test does.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "receivers/relay_event.hpp"
#include "service/event_decision.hpp"
#include "service/rules.hpp"

namespace fragtide::service {
namespace {

// Log entries must repeat this time exactly, so decide has to take it from the state and not from
// a clock.
constexpr const char* kNow = "2026-01-02T03:04:05+00:00";

// Creator 7 in stream 3 under the default rules: 0 likes, 0 kills, target 30.
EventState fresh() {
  EventState s;
  s.user_id = 7;
  s.stream_no = 3;
  s.target = 30;
  s.now = kNow;
  return s;
}

// The event of a relay frame (or a simulation's body) as processing sees it.
LiveEvent read(const std::string& kind, const Json& payload, bool strict = true,
               const std::string& source = "tikfinity") {
  // The result is empty for a kind that is no live event. Throwing makes a mistyped kind a clear
  // test error, where moving out of the empty optional would be undefined behaviour.
  auto event = receivers::read_relay_event(kind, payload);
  if (!event) throw std::invalid_argument("no live event kind: " + kind);
  return read_event(std::move(*event), strict, source);
}

// The defaults stand for a relay frame. Tests of simulations pass strict = false together with the
// source "simulation", since strict reading refuses a like without a likeCount, and a like or gift
// without a msgId.
Effects run(const std::string& kind, const Json& payload, const EventState& state = fresh(),
            const Json& rules = default_rules(), bool strict = true,
            const std::string& source = "tikfinity") {
  return decide(read(kind, payload, strict, source), state, rules);
}

// delta is the signed change that took effect after the bounds, which can be smaller than the
// amount in the rule.
Json applied(const char* field, std::int64_t delta) {
  return Json{{"ok", true}, {"applied", true}, {"field", field}, {"delta", delta}};
}

// Nothing at all is written: no receipt, alias, streak total, notice, counter or log entry.
void expect_no_writes(const Effects& e, const std::string& what) {
  EXPECT_FALSE(e.receipt) << what;
  EXPECT_TRUE(e.follow_aliases.empty()) << what;
  EXPECT_FALSE(e.streak_total) << what;
  EXPECT_FALSE(e.notice) << what;
  EXPECT_FALSE(e.counters) << what;
  EXPECT_FALSE(e.log) << what;
  EXPECT_FALSE(e.trim_log) << what;
}

// A like counts once for each multiple of the step that the running total passes, whatever its own
// size. With a step of 100, 95 + 10 = 105 passes 100 and gives 1, while 105 + 250 = 355 passes 200
// and 300 and gives 2. The rule's amount multiplies that number: with target_minus and 3, one
// combo takes the target from 30 to 27.
TEST(Decide, LikesMoveTheCounterByMultiplesOfTheStep) {
  Json lowering = default_rules();
  lowering["like"]["action"] = "target_minus";
  lowering["like"]["amount"] = 3;
  Json off = default_rules();
  off["like"]["enabled"] = false;
  struct Case {
    std::int64_t likes_before;
    Json like_count;
    Json rules;
    Json result;
    // Holds the new like total, the counter moved, its new value and the label. With no counter
    // named, only the like total is to be written, and the 0 and "" after it are fillers, not
    // values for the target.
    std::optional<CounterWrite> counters;
  };
  const Case cases[] = {
      {95, 10, default_rules(), applied("target", 1), CounterWrite{105, "target", 31, "LIKE COMBO ×1"}},
      {105, 250, default_rules(), applied("target", 2), CounterWrite{355, "target", 32, "LIKE COMBO ×2"}},
      {95, "15", lowering, applied("target", -3), CounterWrite{110, "target", 27, "LIKE COMBO ×1"}},
      {0, 15, default_rules(), not_applied("below threshold"), CounterWrite{15, std::nullopt, 0, ""}},
      {0, 100, off, not_applied("below threshold"), CounterWrite{100, std::nullopt, 0, ""}},
  };
  for (const auto& c : cases) {
    EventState s = fresh();
    s.likes = c.likes_before;
    const Effects e = run("like", Json{{"msgId", "m"}, {"likeCount", c.like_count}}, s, c.rules);
    const std::string what = c.like_count.dump() + " after " + std::to_string(c.likes_before);
    EXPECT_EQ(e.result, c.result) << what;
    EXPECT_EQ(e.counters, c.counters) << what;
    EXPECT_EQ(e.receipt, "like:m") << what;
    // Both outcomes are logged because these rows carry a msgId; the quiet simulation below has
    // none and leaves no entry.
    ASSERT_TRUE(e.log) << what;
    EXPECT_EQ(e.log->external_id, "like:m");
    EXPECT_EQ(e.log->created_at, kNow);
    if (c.result["applied"] == true) {
      EXPECT_EQ(*e.log, (LogEntry{7, 3, "like", c.counters->last_event, "target",
                                  c.result["delta"].get<std::int64_t>(), "like:m", "tikfinity",
                                  "", kNow}))
          << what;
      EXPECT_TRUE(e.trim_log);
    } else {
      // An identified like that moved no counter gets a plain label, no field and a delta of 0,
      // and it does not ask for the log to be trimmed.
      EXPECT_EQ(e.log->label, "いいねを受信");
      EXPECT_EQ(e.log->field, std::nullopt);
      EXPECT_EQ(e.log->delta, 0);
      EXPECT_FALSE(e.trim_log);
    }
  }

  // Below the threshold without an identity (a simulation): the like total moves, nothing is
  // logged. A simulated like takes count for a missing likeCount.
  const Effects quiet = run("like", Json{{"count", 5}}, fresh(), default_rules(), false, "simulation");
  EXPECT_EQ(quiet.counters, (CounterWrite{5, std::nullopt, 0, ""}));
  EXPECT_FALSE(quiet.log);
  EXPECT_EQ(run("like", Json{{"count", 300}}, fresh(), default_rules(), false, "simulation").result,
            applied("target", 3));
}

TEST(Decide, FollowAliasesAreRecordedWhateverTheOutcome) {
  const Json alice{{"user", {{"uniqueId", "alice"}, {"userId", 42}}}};
  const Effects first = run("follow", alice);
  EXPECT_EQ(first.result, applied("target", -1));
  // Both the name and the number become aliases, so a later frame that carries only one of them
  // can still be recognised.
  EXPECT_EQ(first.follow_aliases, (std::vector<std::string>{"alice", "42"}));
  EXPECT_FALSE(first.receipt);  // no message id: the aliases alone deduplicate
  EXPECT_EQ(first.counters, (CounterWrite{0, "target", 29, "NEW FOLLOW · @alice"}));

  EventState seen = fresh();
  // decide cannot look aliases up itself; the state tells it that one of them is already on
  // record.
  seen.followed = true;
  const Effects again = run("follow", alice, seen);
  EXPECT_EQ(again.result, not_applied("already followed"));
  EXPECT_EQ(again.follow_aliases, first.follow_aliases);
  EXPECT_FALSE(again.counters);

  Json off = default_rules();
  off["follow"]["enabled"] = false;
  // A disabled rule still yields the aliases. Without them, a follow received while the rule is
  // off would count when the viewer follows again after it is switched on.
  const Effects disabled = run("follow", alice, fresh(), off);
  EXPECT_EQ(disabled.result, not_applied("disabled"));
  EXPECT_EQ(disabled.follow_aliases, first.follow_aliases);

  // The prefix keeps a simulated follow from using up the real follow of the same viewer.
  EXPECT_EQ(run("follow", alice, fresh(), default_rules(), false, "simulation").follow_aliases,
            (std::vector<std::string>{"simulation:alice", "simulation:42"}));

  // A follow without any viewer counts each time, with the plain label.
  const Effects anonymous = run("follow", Json::object(), fresh(), default_rules(), false, "simulation");
  EXPECT_EQ(anonymous.result, applied("target", -1));
  EXPECT_TRUE(anonymous.follow_aliases.empty());
  EXPECT_EQ(anonymous.counters->last_event, "NEW FOLLOW");
}

TEST(Decide, StreakTotalsOneThreeThreeFiveCountOneTwoNothingTwo) {
  Json rules = default_rules();
  // n gives each message its own id and so its own receipt. The second total of 3 must therefore
  // be refused by the streak logic, not as a duplicate.
  auto streak = [](int n, int total) {
    return Json{{"msgId", "s" + std::to_string(n)}, {"giftName", "Rose"}, {"giftId", 5655},
                {"giftType", 1}, {"repeatCount", total}, {"groupId", "g1"},
                {"user", {{"uniqueId", "carol"}, {"nickname", "Carol"}}}};
  };
  // stored is the running total to remember for the streak, noticed the number of gifts that are
  // new. The totals 1, 3, 3, 5 bring 1, 2, 0 and 2 new gifts; the repeated 3 writes neither value.
  struct Step {
    int total;
    Json result;
    std::optional<std::int64_t> stored, noticed;
  };
  const Step steps[] = {
      {1, applied("target", 1), 1, 1},
      {3, applied("target", 2), 3, 2},
      {3, not_applied("gift streak already counted / in progress"), std::nullopt, std::nullopt},
      {5, applied("target", 2), 5, 2},
  };
  EventState s = fresh();
  int n = 0;
  for (const auto& step : steps) {
    const Effects e = run("gift", streak(++n, step.total), s, rules);
    const std::string what = "total " + std::to_string(step.total);
    EXPECT_EQ(e.result, step.result) << what;
    EXPECT_EQ(e.streak_total, step.stored) << what;
    if (e.streak_total) {
      EXPECT_EQ(e.streak_key, "carol:5655:g1");
    }
    EXPECT_EQ(e.notice ? std::optional<std::int64_t>(e.notice->count) : std::nullopt, step.noticed)
        << what;
    // The receipt joins message id, group, total and gift id, so the second step gives
    // gift:s2:g1:3:5655.
    EXPECT_EQ(e.receipt, "gift:s" + std::to_string(n) + ":g1:" + std::to_string(step.total) + ":5655");
    // Does by hand what a store would do between events. A refused step returns no total, so the
    // counted 3 stays in the state and the next total of 5 adds only 2.
    s.streak_counted = e.streak_total.value_or(s.streak_counted);
    s.target += e.result.value("delta", 0);
  }
  // 30 + 1 + 2 + 2; adding the raw totals instead would give 42.
  EXPECT_EQ(s.target, 35);

  // Without a streak key only the closing message counts, with its whole total; the open ones
  // take no receipt.
  Json open{{"msgId", "n1"}, {"giftName", "Rose"}, {"giftType", 1}, {"repeatCount", 4},
            {"repeatEnd", false}};
  const Effects waiting = run("gift", open);
  EXPECT_EQ(waiting.result, not_applied("gift streak in progress"));
  expect_no_writes(waiting, "open streak");
  open["repeatEnd"] = true;
  // The closing message brings all 4 gifts at once. No running total is returned, as there is no
  // key to keep it under.
  const Effects closing = run("gift", open);
  EXPECT_EQ(closing.result, applied("target", 4));
  EXPECT_FALSE(closing.streak_total);
}

TEST(Decide, GiftsNoticeEveryCountedGiftAndLogTheRuleId) {
  // giftType 2 is not read as a running total: the message counts its repeatCount of 3 at once.
  // The blanks around the gift id are trimmed, as the notice below shows.
  const Effects rose = run("gift", Json{{"msgId", "r"}, {"giftName", "Rose"}, {"giftId", " 5655 "},
                                        {"giftType", 2}, {"repeatCount", 3},
                                        {"user", {{"uniqueId", "dave"}}}});
  EXPECT_EQ(rose.result, applied("target", 3));
  // Without a nickname the sender's display name falls back to the uniqueId, which is also the
  // sender key. The nullopt is the catalog entry, which decide leaves empty.
  EXPECT_EQ(rose.notice, (GiftNotice{7, "5655", "Rose", "dave", 3, "tikfinity", std::nullopt, "dave"}));
  // This is the id of the rule that applied, not the gift's own id 5655.
  EXPECT_EQ(rose.log->gift_key, "rose");
  EXPECT_EQ(rose.counters->last_event, "ROSE ×3");

  // Not configured: the receipt and the notice stay, no counter moves. The sender is unknown.
  const Effects other = run("gift", Json{{"msgId", "o"}, {"giftName", "Lion"}, {"giftType", 2},
                                         {"repeatCount", 1}});
  EXPECT_EQ(other.result, not_applied("gift not configured"));
  EXPECT_EQ(other.receipt, "gift:o");
  ASSERT_TRUE(other.notice);
  EXPECT_EQ(other.notice->sender, "送信者不明");
  EXPECT_EQ(other.notice->gift_id, "");
  EXPECT_FALSE(other.counters);

  // With neither name nor id the gift cannot be announced, so there is no notice. The receipt is
  // still taken, so a repeat of the message is a duplicate.
  const Effects unnamed = run("gift", Json{{"msgId", "u"}, {"giftType", 2}, {"repeatCount", 1}});
  EXPECT_EQ(unnamed.result, not_applied("unknown gift"));
  EXPECT_EQ(unnamed.receipt, "gift:u");
  EXPECT_FALSE(unnamed.notice);
}

TEST(Decide, AGiftRuleIsChosenByGiftIdThenByFoldedName) {
  // Written as stored by an older version: two same-named rules, only one with a gift id.
  const Json rules{{"like", default_rules()["like"]},
                   {"follow", default_rules()["follow"]},
                   {"gifts", Json::array({
                                 {{"id", "plain"}, {"name", "Lion"}, {"action", "kills_plus"}, {"amount", 1}},
                                 {{"id", "byid"}, {"name", "lion"}, {"gift_id", "5655"}, {"action", "kills_plus"}, {"amount", 10}},
                                 {{"id", "num"}, {"name", "7777"}, {"action", "kills_plus"}, {"amount", 100}},
                                 {{"id", "off"}, {"name", "Star"}, {"enabled", false}, {"action", "kills_plus"}, {"amount", 1}},
                                 {{"id", "star2"}, {"name", "STAR"}, {"gift_id", "9"}, {"action", "kills_plus"}, {"amount", 1}},
                             })}};
  struct Case {
    Json fields;
    Json result;
    const char* gift_key;  // the rule logged; "" when none applied
  };
  // The amounts 10, 1 and 100 show by the delta which rule was taken. In the first row the name
  // also fits "plain", but the gift id wins and gives 10. In the Star row the first rule of that
  // name is switched off, and the search does not go on to the enabled "star2".
  const Case cases[] = {
      {{{"giftName", "Lion"}, {"giftId", "5655"}}, applied("kills", 10), "byid"},
      {{{"giftName", "LION"}}, applied("kills", 1), "plain"},
      {{{"giftId", 7777}}, applied("kills", 100), "num"},  // a numeric name matches the id
      {{{"giftName", "Star"}}, not_applied("gift not configured"), ""},  // the named rule is off
      {{{"giftName", "Unknown"}, {"giftId", 1}}, not_applied("gift not configured"), ""},
      {Json::object(), not_applied("unknown gift"), ""},
  };
  for (const auto& c : cases) {
    Json gift{{"msgId", "g"}, {"giftType", 2}, {"repeatCount", 1}};
    // Lays the row's fields over a valid gift; the empty object leaves it without name and id.
    gift.update(c.fields);
    const Effects e = run("gift", gift, fresh(), rules);
    EXPECT_EQ(e.result, c.result) << c.fields.dump();
    if (c.result["applied"] == true) {
      ASSERT_TRUE(e.log) << c.fields.dump();
      EXPECT_EQ(e.log->gift_key, c.gift_key) << c.fields.dump();
    }
  }
}

// A change is cut to what still fits: 999998 + 5 stops at 999999, so the delta is 1. A bound holds
// back only movement towards it. From 1000005 a raise gives 0 and does not pull the value back to
// 999999, while lowering by 5 gives 1000000, still above the bound.
TEST(Decide, CountersStopAtTheirBoundsOnlyInTheDirectionOfTheChange) {
  struct Case {
    const char* action;
    std::int64_t amount, kills, target;
    const char* field;
    std::int64_t delta, next;
  };
  const Case cases[] = {
      {"target_minus", 1, 0, 1, "target", 0, 1},              // target never below 1
      {"kills_plus", 5, 999998, 30, "kills", 1, 999999},      // nor above 999999
      {"kills_plus", 5, 1000005, 30, "kills", 0, 1000005},    // a match pushed it past: kept
      {"kills_minus", 5, 1000005, 30, "kills", -5, 1000000},  // lowering from there moves
      {"kills_minus", 5, 3, 30, "kills", -3, 0},
      {"target_plus", 1000, 0, 999000, "target", 999, 999999},
  };
  for (const auto& c : cases) {
    Json rules = default_rules();
    // The follow rule serves here because one follow applies the amount exactly once, with no
    // combo or gift count to multiply it.
    rules["follow"]["action"] = c.action;
    rules["follow"]["amount"] = c.amount;
    EventState s = fresh();
    s.kills = c.kills;
    s.target = c.target;
    const Effects e = run("follow", Json{{"uniqueId", "v"}}, s, rules);
    const std::string what = std::string(c.action) + " from " + std::to_string(c.kills) + "/" +
                             std::to_string(c.target);
    // A change cut down to 0 still answers as applied, with a counter write and a log entry.
    EXPECT_EQ(e.result, applied(c.field, c.delta)) << what;
    EXPECT_EQ(e.counters->value, c.next) << what;
    EXPECT_EQ(e.log->delta, c.delta) << what;
  }
}

TEST(Decide, SimulationsCarryTheirPrefixEverywhere) {
  const Effects like = run("like", Json{{"msgId", "same"}, {"likeCount", 100}}, fresh(),
                           default_rules(), false, "simulation");
  EXPECT_EQ(like.receipt, "simulation:like:same");
  EXPECT_EQ(like.log->source, "simulation");

  EventState s = fresh();
  const Json gift{{"msgId", "m"}, {"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1},
                  {"repeatCount", 2}, {"groupId", "g"}, {"user", {{"uniqueId", "erin"}}}};
  const LiveEvent simulated = read("gift", gift, false, "simulation");
  // The prefix stands before the whole id and again before the group. The second one reaches the
  // streak key, so simulated totals are kept apart from the real streak erin:5655:g.
  EXPECT_EQ(simulated.event_id, "simulation:gift:m:simulation:g:2:5655");
  EXPECT_EQ(simulated.streak_key, "erin:5655:simulation:g");
  EXPECT_EQ(read("gift", gift, true, "tikfinity").streak_key, "erin:5655:g");
  EXPECT_EQ(decide(simulated, s, default_rules()).result, applied("target", 2));
}

TEST(Decide, RefusalsBeforeAnyRecordWriteNothing) {
  // Stands for a message whose receipt is already stored; the payload of its row is otherwise
  // valid.
  EventState duplicate = fresh();
  duplicate.receipt_seen = true;
  struct Case {
    const char* kind;
    Json payload;
    EventState state;
    const char* reason;
  };
  // A like count must be a positive whole number, as a number or as text, and 100001 is too many.
  // true is not taken for 1, in likeCount or in giftType. The first gift row has giftType 1 but
  // neither groupId nor repeatEnd, so nothing tells whether its streak is still open. A uniqueId
  // alone does not identify a gift, since one viewer can send many.
  const Case cases[] = {
      {"like", Json{{"msgId", "b"}, {"likeCount", 0}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c"}, {"likeCount", 2.5}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c2"}, {"likeCount", 100001}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c3"}, {"likeCount", -3}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c4"}, {"likeCount", true}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c5"}, {"likeCount", "abc"}}, fresh(), "invalid payload"},
      {"like", Json{{"msgId", "c6"}}, fresh(), "invalid payload"},
      {"gift", Json{{"msgId", "d"}, {"giftName", "Rose"}, {"giftType", 1}, {"repeatCount", 1}},
       fresh(), "invalid payload"},
      {"gift", Json{{"msgId", "d2"}, {"giftName", "Rose"}, {"giftType", 2}, {"repeatCount", 0}},
       fresh(), "invalid payload"},
      {"gift", Json{{"msgId", "d3"}, {"giftName", "Rose"}, {"giftType", true}, {"repeatCount", 1}},
       fresh(), "invalid payload"},
      {"like", Json{{"likeCount", 5}}, fresh(), "unidentifiable"},
      {"gift", Json{{"giftName", "Rose"}, {"giftType", 2}, {"repeatCount", 1}, {"uniqueId", "v"}},
       fresh(), "unidentifiable"},
      {"like", Json{{"msgId", "e"}, {"likeCount", 5}}, duplicate, "duplicate"},
  };
  for (const auto& c : cases) {
    // Read apart from decide, because refusal_before_store below needs the same event. It must be
    // empty for "unidentifiable" and "duplicate", which come from decide alone.
    const LiveEvent event = read(c.kind, c.payload, true, "tikfinity");
    const Effects e = decide(event, c.state, default_rules());
    const std::string what = std::string(c.kind) + " " + c.payload.dump();
    EXPECT_EQ(e.result, not_applied(c.reason)) << what;
    expect_no_writes(e, what);
    // The refusals that need no store are known before LOCK is taken.
    EXPECT_EQ(refusal_before_store(event).has_value(), std::string_view(c.reason) == "invalid payload") << what;
  }
  // Any other kind is no live event at all: the relay ignores it, a simulation is "unsupported".
  EXPECT_FALSE(receivers::read_relay_event("share", Json{{"msgId", "a"}}));

  // A simulated like without any count keeps its receipt and answers "no likes".
  const Effects none = run("like", Json{{"msgId", "z"}}, fresh(), default_rules(), false, "simulation");
  EXPECT_EQ(none.result, not_applied("no likes"));
  EXPECT_EQ(none.receipt, "simulation:like:z");
  EXPECT_FALSE(none.counters);

  Json broken = default_rules();
  // An unknown action is an error in the rules, not a refusal of the event: decide throws and
  // returns no Effects, so nothing can be written from them.
  broken["follow"]["action"] = "bogus";
  EXPECT_THROW(run("follow", Json{{"uniqueId", "v"}}, fresh(), broken), std::runtime_error);
}

}  // namespace
}  // namespace fragtide::service
