/*
 * Runs whole events through process_event and simulate_event against a real database file and
 * reads the outcome back from its tables. Each test gets its own folder and one creator, while the
 * notices, and the catalog where a test installs it, go to recording objects reached through the
 * seams. This shows what a single decision cannot: receipts, aliases and streak totals remembered
 * between events, the trimmed log, and the rollback after a failed write. The order of calls
 * within a test matters, as each event starts from what the earlier ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/json.hpp"
#include "receivers/relay_event.hpp"
#include "service/events.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"

namespace fragtide::service {
namespace {

// The notice queue as the events see it: records every notice, or fails like a busy store.
struct RecordingSink : NoticeSink {
  std::vector<GiftNotice> notices;
  bool busy = false;
  void enqueue(db::Connection&, const GiftNotice& notice) override {
    // 5 is SQLite's SQLITE_BUSY. The exception leaves enqueue in the middle of an event, so it
    // must undo that event's other writes too.
    if (busy) throw db::BusyError(5, "database is locked");
    notices.push_back(notice);
  }
};

// The catalog as the events see it: one entry, every lookup counted.
struct CountingCatalog : GiftCatalogView {
  int lookups = 0;
  std::optional<Json> find(const std::string& gift_id) override {
    // Counted before the comparison, so a lookup that finds nothing counts as well.
    ++lookups;
    if (gift_id == "5655") return Json{{"id", "5655"}, {"name", "Rose"}, {"diamond_count", 1}};
    return std::nullopt;
  }
};

// A fresh main database with one creator under the default rules.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // folders.
    std::random_device rd;
    folder_ = std::filesystem::temp_directory_path() / ("fragtide-events-" + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    database_ = std::make_unique<db::Database>(folder_ / "fragtide.sqlite3");
    init_db(*database_);
    migrate(*database_);
    database_->hold_open();
    // The first row of the new table gets id 1, the creator that event() names. Columns left out
    // take the schema's defaults, and the tests rely on a target of 30 there.
    database_->unit([](db::Connection& c) {
      c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
             "VALUES ('a@b.c', 'Creator', 'x:y', 'key', ?, 'now')",
             {dump(default_rules())});
    });
    seams_.install_notices(sink_);
    // The core works on these members, not on copies of them: a test can install the catalog in
    // seams_ after this point and its events still find it.
    core_ = std::make_unique<ServiceCore>(ServiceCore{*database_, lock_, seams_, changes_});
  }
  // The store closes before its folder goes (Windows removes no open file).
  void TearDown() override {
    // The core uses the database, so it goes first.
    core_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  // A relay frame's event (or a simulation's body), processed for the creator.
  Json event(const std::string& kind, const Json& payload, bool strict = true,
             const std::string& source = "tikfinity") {
    auto incoming = receivers::read_relay_event(kind, payload);
    if (!incoming) throw std::invalid_argument("no live event kind: " + kind);
    return process_event(*core_, 1, std::move(*incoming), strict, source);
  }
  Json user() {
    return database_->unit([](db::Connection& c) { return *c.query_one("SELECT * FROM users"); });
  }
  // assignments becomes part of the SQL text, while values belong in params. There is no WHERE, so
  // the update reaches every user, which here is the one creator.
  void set(const std::string& assignments, db::Params params = {}) {
    database_->unit([&](db::Connection& c) { c.exec("UPDATE users SET " + assignments, params); });
  }
  // Rules pass through validation before they are stored. A test that needs them exactly as
  // written, such as two rules of the same name, sets the column directly.
  void set_rules(const Json& rules) { set("rules = ?", {dump(validate_rules(rules))}); }
  std::int64_t log_rows() {
    return database_->unit([](db::Connection& c) {
      return c.query_one("SELECT COUNT(*) AS n FROM events")->at("n").get<std::int64_t>();
    });
  }

  static Json applied(const char* field, std::int64_t delta) {
    return Json{{"ok", true}, {"applied", true}, {"field", field}, {"delta", delta}};
  }
  static Json refused(const char* reason) { return not_applied(reason); }

  std::filesystem::path folder_;
  std::unique_ptr<db::Database> database_;
  std::recursive_timed_mutex lock_;
  RecordingSink sink_;
  CountingCatalog catalog_;  // installed by the tests that look gifts up
  // Refers into sink_ and is initialised in declaration order, so sink_ must stay declared above
  // it.
  std::vector<GiftNotice>& notices_ = sink_.notices;
  Seams seams_;
  ChangeFeed changes_;
  std::unique_ptr<ServiceCore> core_;
};

Json like(const char* id, Json count) { return Json{{"msgId", id}, {"likeCount", count}}; }

TEST_F(Events, LikeCombosCountMultiplesOfTheStep) {
  set("likes = 95");
  EXPECT_EQ(event("like", like("m1", 10)), applied("target", 1));
  EXPECT_EQ(user()["last_event"], "LIKE COMBO ×1");
  EXPECT_EQ(event("like", like("m2", 250)), applied("target", 2));
  EXPECT_EQ(user()["likes"], 355);
  // 30 + 1 + 2, from a like total that went 95, 105, 355.
  EXPECT_EQ(user()["target"], 33);

  // A like below the threshold still raises the revision by one, because the stored total changed
  // from 355 to 370. The duplicate after it writes nothing and leaves the revision alone.
  const auto revision = user()["revision"].get<int>();
  EXPECT_EQ(event("like", like("m3", "15")), refused("below threshold"));
  EXPECT_EQ(user()["likes"], 370);
  EXPECT_EQ(user()["revision"], revision + 1);
  // The count comes as a number now and came as text before; the receipt rests on the message id,
  // so it is the same message.
  EXPECT_EQ(event("like", like("m3", 15)), refused("duplicate"));
  EXPECT_EQ(user()["revision"], revision + 1);

  Json rules = default_rules();
  rules["like"]["enabled"] = false;
  set_rules(rules);
  // 370 + 100 = 470 passes 400, but with the rule off only the total grows and the target stays at
  // 33.
  EXPECT_EQ(event("like", like("m4", 100)), refused("below threshold"));
  EXPECT_EQ(user()["likes"], 470);
  EXPECT_EQ(user()["target"], 33);
}

TEST_F(Events, FollowAliasesDeduplicateWithinAStream) {
  Json alice{{"user", {{"uniqueId", "alice"}, {"userId", 42}}}};
  EXPECT_EQ(event("follow", alice), applied("target", -1));
  EXPECT_EQ(user()["last_event"], "NEW FOLLOW · @alice");
  // Only the number is sent this time; it matches the second alias recorded for alice.
  EXPECT_EQ(event("follow", Json{{"user", {{"userId", 42}}}}), refused("already followed"));
  // A simulated follow of the same viewer does not collide with the real one.
  EXPECT_EQ(event("follow", alice, false, "simulation"), applied("target", -1));

  Json rules = default_rules();
  rules["follow"]["enabled"] = false;
  set_rules(rules);
  EXPECT_EQ(event("follow", Json{{"uniqueId", "bob"}}), refused("disabled"));
  set_rules(default_rules());
  // bob was recorded while the rule was off, so switching it back on does not count him after the
  // fact.
  EXPECT_EQ(event("follow", Json{{"uniqueId", "bob"}}), refused("already followed"));

  // A new stream forgets the follows.
  set("stream_no = 2");
  // No stream start is run here, so the test changes the number and empties the table itself.
  database_->unit([](db::Connection& c) { c.exec("DELETE FROM follows"); });
  EXPECT_EQ(event("follow", alice), applied("target", -1));
}

TEST_F(Events, GiftStreaksCountRunningTotalsOnce) {
  Json rules = default_rules();
  // With an amount of 1 each delta equals the number of new gifts.
  rules["gifts"][0]["amount"] = 1;
  set_rules(rules);
  auto streak = [](const char* id, int total) {
    return Json{{"msgId", id},     {"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1},
                {"repeatCount", total}, {"groupId", "g1"},  {"user", {{"uniqueId", "carol"}, {"nickname", "Carol"}}}};
  };
  EXPECT_EQ(event("gift", streak("s1", 1)), applied("target", 1));
  EXPECT_EQ(event("gift", streak("s2", 3)), applied("target", 2));
  EXPECT_EQ(event("gift", streak("s3", 3)), refused("gift streak already counted / in progress"));
  EXPECT_EQ(event("gift", streak("s4", 5)), applied("target", 2));
  // An exact repeat is stopped by its receipt. s3 above had a new id and was stopped by the stored
  // streak total instead, hence the different answers.
  EXPECT_EQ(event("gift", streak("s4", 5)), refused("duplicate"));
  // The label shows the last increase, 5 - 3 = 2, not the streak's total.
  EXPECT_EQ(user()["last_event"], "ROSE ×2");
  // Three of the five messages brought new gifts; the two refused ones make no notice. An ASSERT,
  // since the lines below index the list.
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(notices_[1].count, 2);
  // The nickname is what is shown, while the uniqueId serves as the sender's key.
  EXPECT_EQ(notices_[1].sender, "Carol");
  EXPECT_EQ(notices_[1].gift_id, "5655");
  EXPECT_EQ(notices_[1].sender_key, "carol");

  // Without a streak key only the closing message counts, with its whole total.
  Json open{{"msgId", "n1"}, {"giftName", "Rose"}, {"giftType", 1}, {"repeatCount", 4},
            {"repeatEnd", false}};
  EXPECT_EQ(event("gift", open), refused("gift streak in progress"));
  // A new id for the closing message, so that n1 is left to be sent again below.
  open["msgId"] = "n2";
  open["repeatEnd"] = true;
  EXPECT_EQ(event("gift", open), applied("target", 4));
  // The refused message left no receipt.
  open["msgId"] = "n1";
  EXPECT_EQ(event("gift", open), applied("target", 4));
}

TEST_F(Events, TheLogKeepsTheChosenRuleAndEveryCountedGiftIsNoticed) {
  set("rules = ?", {dump(Json{{"like", default_rules()["like"]},
                 {"follow", default_rules()["follow"]},
                 {"gifts", Json::array({
                               {{"id", "plain"}, {"name", "Lion"}, {"action", "kills_plus"}, {"amount", 1}},
                               {{"id", "byid"}, {"name", "lion"}, {"gift_id", "5655"}, {"action", "kills_plus"}, {"amount", 10}},
                           })}})});
  auto gift = [](const char* id, Json fields) {
    Json g{{"msgId", id}, {"giftType", 2}, {"repeatCount", 1}};
    g.update(fields);
    return g;
  };
  EXPECT_EQ(event("gift", gift("a", {{"giftName", "Lion"}, {"giftId", "5655"}})), applied("kills", 10));
  EXPECT_EQ(event("gift", gift("b", {{"giftName", "LION"}})), applied("kills", 1));
  EXPECT_EQ(event("gift", gift("e", {{"giftName", "Unknown"}, {"giftId", 1}})),
            refused("gift not configured"));
  auto log = database_->unit([](db::Connection& c) {
    return c.query("SELECT gift_key FROM events WHERE kind = 'gift' ORDER BY id");
  });
  // Three gifts came in, but the one without a rule leaves no log entry.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["gift_key"], "byid");
  EXPECT_EQ(log[1]["gift_key"], "plain");
  // 10 from "byid" and 1 from "plain"; the unknown gift adds nothing.
  EXPECT_EQ(user()["kills"], 11);
  EXPECT_EQ(notices_.size(), 3u);  // every counted gift is noticed, configured or not
}

TEST_F(Events, SimulationsArePrefixedAndTheLogIsTrimmed) {
  EXPECT_EQ(event("like", like("same", 100)), applied("target", 1));
  // The same message id again, yet no duplicate: the receipt of a simulation carries its prefix.
  EXPECT_EQ(event("like", like("same", 100), false, "simulation"), applied("target", 1));
  auto ids = database_->unit([](db::Connection& c) {
    return c.query("SELECT external_id, source FROM events ORDER BY id");
  });
  EXPECT_EQ(ids[0]["external_id"], "like:same");
  EXPECT_EQ(ids[1]["external_id"], "simulation:like:same");
  EXPECT_EQ(ids[1]["source"], "simulation");

  // A simulated gift needs no id, type or count; without them it counts as one.
  EXPECT_EQ(event("gift", Json{{"giftName", "Rose"}}, false, "simulation"), applied("target", 1));
  // Each like adds 100 and so passes one multiple of the step and logs one entry. With the three
  // entries from above that makes 513, of which 500 are kept.
  for (int i = 0; i < 510; ++i) event("like", like(("t" + std::to_string(i)).c_str(), 100));
  EXPECT_EQ(log_rows(), 500);
}

TEST_F(Events, AGiftIsLookedUpInTheCatalogOnceForItsNotice) {
  CountingCatalog& catalog = catalog_;
  seams_.install_catalog(catalog);
  const Json rose{{"msgId", "c1"}, {"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 2}, {"repeatCount", 1}};
  EXPECT_EQ(event("gift", rose), applied("target", 1));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].catalog_entry, catalog.find("5655"));
  EXPECT_EQ(catalog.lookups, 2);  // the event's lookup and the one just above

  // A receiver that looked the gift up already hands its entry on, found or not.
  Json again = rose;
  again["msgId"] = "c2";
  auto looked_up = *receivers::read_relay_event("gift", again);
  // Tells "looked up and not found" from "not looked up yet". With the flag set, an empty entry,
  // as for c3 below, stays empty and causes no lookup.
  looked_up.catalog_looked_up = true;
  looked_up.catalog_entry = Json{{"id", "5655"}, {"name", "Rose (seen by the receiver)"}};
  // Passed without a move, because the same event is altered and sent again below.
  EXPECT_EQ(process_event(*core_, 1, looked_up, true, "tiktoklive"), applied("target", 1));
  looked_up.message_id = "c3";
  looked_up.catalog_entry.reset();
  EXPECT_EQ(process_event(*core_, 1, looked_up, true, "tiktoklive"), applied("target", 1));
  ASSERT_EQ(notices_.size(), 3u);
  EXPECT_EQ(notices_[1].catalog_entry, (Json{{"id", "5655"}, {"name", "Rose (seen by the receiver)"}}));
  EXPECT_FALSE(notices_[2].catalog_entry);
  EXPECT_EQ(catalog.lookups, 2);
}

TEST_F(Events, ASimulationIsReadAsARelayFrameAndOtherKindsAreUnsupported) {
  // The kind is trimmed and taken in any case; a missing likeCount falls back to count.
  EXPECT_EQ(simulate_event(*core_, 1, "  LIKE ", Json{{"msgId", "s1"}, {"count", 300}}), applied("target", 3));
  EXPECT_EQ(simulate_event(*core_, 1, "share", Json{{"msgId", "s2"}}), refused("unsupported"));
  auto ids = database_->unit([](db::Connection& c) { return c.query("SELECT external_id, source FROM events"); });
  // The unsupported kind left no log entry.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0]["external_id"], "simulation:like:s1");
  EXPECT_EQ(ids[0]["source"], "simulation");
}

TEST_F(Events, StoreErrorRollsTheWholeEventBack) {
  sink_.busy = true;
  Json gift{{"msgId", "r1"}, {"giftName", "Rose"}, {"giftType", 2}, {"repeatCount", 1}};
  EXPECT_THROW(event("gift", gift), db::BusyError);
  // The gift alone would have made this 31; the failed notice takes the counter and the log entry
  // back with it.
  EXPECT_EQ(user()["target"], 30);
  EXPECT_EQ(log_rows(), 0);
  sink_.busy = false;
  // The same message id is accepted, so its receipt was rolled back as well. Had it stayed, the
  // gift would be refused as a duplicate and lost.
  EXPECT_EQ(event("gift", gift), applied("target", 1));  // processed afresh
}

}  // namespace
}  // namespace fragtide::service
