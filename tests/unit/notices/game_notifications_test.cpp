/*
 * Exercises the stored queue of gift notices against a real SQLite file made anew for each test. A
 * test stores a creator's settings, passes notices to enqueue() with an explicit time, then checks
 * either the raw table rows or what snapshot() returns for the private and public views. Settings
 * are read from the same database as the notices, so a test has to configure before it enqueues or
 * takes a snapshot. The cases cover merging, filtering, pruning, visibility, damaged settings and
 * the upgrade of an older table.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/json.hpp"
#include "notices/game_notifications.hpp"

namespace fragtide::notices {
namespace {

using service::GiftNotice;

// Seconds as a double. Near 1.7e9 a double still resolves well under a microsecond, so offsets
// such as 0.1 s stay distinct and in order.
constexpr double kT0 = 1'700'000'000.0;

// A fresh store with the notice tables; times are handed in, so no test waits.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random suffix gives each test its own folder, so tests run side by side do not share a
    // database file.
    folder_ = std::filesystem::temp_directory_path() / ("fragtide-notices-" + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    database_ = std::make_unique<db::Database>(folder_ / "main.sqlite3");
    database_->unit([](db::Connection& c) { init(c); });
    // The defaults keep notices off, so without this step enqueue() would store nothing for
    // creator 1. Other creators stay off until a test configures them.
    configure({{"enabled", true}});
  }
  void TearDown() override {
    // The database has to go before its folder: on Windows a file that is still open cannot be
    // deleted, and remove_all would throw.
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Stores the defaults with the given members changed.
  void configure(const Json& changes, std::int64_t owner = 1) {
    // Starts from the defaults on each call, so nothing carries over from an earlier configure():
    // a max_visible of 1 is gone after the next call that does not name it. The update replaces
    // whole top-level members.
    Json s = defaults();
    s.update(changes);
    database_->unit([&](db::Connection& c) { save(c, owner, s); });
  }
  // Writes the text past save(), which takes a Json value and so could not store something like
  // "{not json". It replaces the enabled settings that SetUp stored for the creator.
  void store_raw_settings(const std::string& text, std::int64_t owner = 1) {
    database_->unit([&](db::Connection& c) {
      c.exec("INSERT OR REPLACE INTO game_notice_settings (user_id, settings) VALUES (?, ?)", {owner, text});
    });
  }
  // The catalogue entry keeps id "5655" whatever gift_id is passed. A notice for "5656" therefore
  // differs from the default one in its own gift_id alone, and that is what the merge cases rely
  // on.
  static GiftNotice gift(std::string gift_id = "5655", std::string sender = "viewer",
                         std::string source = "tikfinity", std::int64_t count = 1) {
    return GiftNotice{1, std::move(gift_id), "Rose", std::move(sender), count, std::move(source),
                      Json{{"id", "5655"}, {"name", "Rose"}, {"diamond_count", 1},
                           {"preview_url", "/gift-image/" + std::string(64, 'a')}},
                      ""};
  }
  // Returns the id of the row that took the notice, which after a merge is the earlier row's id,
  // or nothing when the settings or the notice itself kept it out.
  std::optional<std::int64_t> put(const GiftNotice& notice, double at, SettingsFaults* faults = nullptr) {
    return database_->unit([&](db::Connection& c) { return enqueue(c, notice, at, faults); });
  }
  std::vector<db::Row> rows() {
    return database_->unit([](db::Connection& c) { return c.query("SELECT * FROM game_notices ORDER BY id"); });
  }
  Json snap(bool is_public, double since, double now) {
    return database_->unit([&](db::Connection& c) { return snapshot(c, 1, is_public, since, now); });
  }

  std::filesystem::path folder_;
  std::unique_ptr<db::Database> database_;
};

TEST_F(Queue, MergesOneSendersStreakWithinTwoSeconds) {
  struct Case {
    const char* what;
    GiftNotice second;
    double gap;
    std::size_t notices;
  };
  // Each case after the first changes one thing from the merging pair, so a wrong result points at
  // the one condition that was ignored.
  const Case cases[] = {
      {"same gift, sender and source 1.5 s later", gift(), 1.5, 1},
      {"2.5 s later", gift(), 2.5, 2},
      {"another source", gift("5655", "viewer", "tiktoklive"), 1.5, 2},
      {"another gift", gift("5656"), 1.5, 2},
      {"another sender", gift("5655", "someone"), 1.5, 2},
  };
  for (const auto& k : cases) {
    database_->unit([](db::Connection& c) { c.exec("DELETE FROM game_notices"); });
    const auto first = put(gift(), kT0);
    const auto second = put(k.second, kT0 + k.gap);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), k.notices) << k.what;
    if (k.notices == 1) {
      // A merge adds the counts, 1 + 1 = 2, and keeps created_at, while updated_at moves to the
      // second gift. The expiry moves with it: kT0 + 1.5 + 5 = kT0 + 6.5, where counting from
      // creation would give kT0 + 5.
      EXPECT_EQ(first, second) << k.what;
      EXPECT_EQ(stored[0]["count"], 2) << k.what;
      EXPECT_DOUBLE_EQ(stored[0]["created_at"].get<double>(), kT0);
      EXPECT_DOUBLE_EQ(stored[0]["updated_at"].get<double>(), kT0 + k.gap);
      EXPECT_DOUBLE_EQ(stored[0]["expires_at"].get<double>(), kT0 + k.gap + 5) << "measured from the merge";
    } else {
      EXPECT_NE(first, second) << k.what;
    }
  }
}

// Without a viewer identity the sender text is the merge identity; long ids are stored cut and
// still merge; a sender key wins over the name.
TEST_F(Queue, MergeIdentityAndStoredTexts) {
  put(gift("5655", ""), kT0);
  put(gift("5655", ""), kT0 + 1);
  // 40 characters against the 32 that are stored. The second put merges only if the id is cut
  // before it is compared; comparing the full id with the stored one would leave two rows.
  const std::string long_id(40, '7');
  put(gift(long_id), kT0);
  put(gift(long_id), kT0 + 1);
  GiftNotice keyed = gift("5655", "Name A");
  keyed.sender_key = "uid-1";
  put(keyed, kT0);
  keyed.sender = "Name B";  // a renamed viewer keeps merging
  put(keyed, kT0 + 1);

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0]["sender"], kUnknownSender);
  EXPECT_EQ(stored[0]["count"], 2);
  EXPECT_EQ(stored[1]["gift_id"], std::string(32, '7'));
  EXPECT_EQ(stored[1]["count"], 2);
  // The merge leaves the first name in place, so the row still shows "Name A" after "Name B" was
  // counted into it.
  EXPECT_EQ(stored[2]["sender"], "Name A");
  EXPECT_EQ(stored[2]["sender_key"], "uid-1");
  EXPECT_EQ(stored[2]["count"], 2);
  EXPECT_EQ(stored[2]["image_url"], "/gift-image/" + std::string(64, 'a'));
  EXPECT_EQ(stored[2]["diamond_count"], 1);
}

TEST_F(Queue, DisplayNamePrefersTheCreatorsName) {
  struct Case {
    Json metadata;
    const char* argument;
    std::string expected;
  };
  const Case cases[] = {
      {Json{{"display_name", "バラ"}, {"name", "Rose"}}, "label", "バラ"},
      {Json{{"display_name", ""}, {"name", "Rose"}}, "label", "Rose"},
      {Json::object(), "label", "label"},
      {Json::object(), "", kUnknownGiftName},
      {Json{{"name", std::string(130, 'x')}}, "", std::string(100, 'x')},
  };
  double at = kT0;
  for (const auto& k : cases) {
    GiftNotice n = gift();
    n.catalog_entry = k.metadata;
    n.name = k.argument;
    // Taken before `at` advances, so the five senders differ. The 10 s steps also lie outside the
    // merge window, and rows().back() is then the row this case has just added.
    n.sender = std::to_string(at);  // a notice of its own each
    put(n, at += 10);
    EXPECT_EQ(rows().back()["name"], k.expected) << k.metadata.dump();
    // Replacing the catalogue entry also removed its preview_url and diamond_count: a missing
    // image is stored as empty text, a missing value as NULL and not 0.
    EXPECT_EQ(rows().back()["image_url"], "");
    EXPECT_TRUE(rows().back()["diamond_count"].is_null());
  }
}

TEST_F(Queue, FilterAndDiamondThreshold) {
  auto with_diamonds = [](std::optional<int> diamonds, std::string gift_id = "5655", std::int64_t count = 1) {
    GiftNotice n = gift(std::move(gift_id), "viewer", "tikfinity", count);
    // The entry is emptied first so that nullopt means a value that is really unknown; gift()
    // would otherwise supply 1.
    n.catalog_entry = Json::object();
    if (diamonds) (*n.catalog_entry)["diamond_count"] = *diamonds;
    return n;
  };
  struct Case {
    const char* what;
    Json settings;
    GiftNotice notice;
    bool written;
  };
  // An unknown value fails a threshold of 1 but passes 0, and a value equal to the threshold
  // passes. Listed ids must match whole: "565" does not admit "5655".
  const Case cases[] = {
      {"notices off", {{"enabled", false}}, with_diamonds(1), false},
      {"count 0", {{"enabled", true}}, with_diamonds(1, "5655", 0), false},
      {"selected, empty list", {{"enabled", true}, {"filter_mode", "selected"}}, with_diamonds(1), false},
      {"selected, listed", {{"enabled", true}, {"filter_mode", "selected"}, {"gift_ids", {"1", "5655"}}},
       with_diamonds(1), true},
      {"selected, prefix only", {{"enabled", true}, {"filter_mode", "selected"}, {"gift_ids", {"565"}}},
       with_diamonds(1), false},
      {"all ignores the list", {{"enabled", true}, {"gift_ids", {"1"}}}, with_diamonds(1), true},
      {"threshold 1, value unknown", {{"enabled", true}, {"min_diamonds", 1}}, with_diamonds(std::nullopt), false},
      {"threshold 0, value unknown", {{"enabled", true}}, with_diamonds(std::nullopt), true},
      {"below threshold", {{"enabled", true}, {"min_diamonds", 100}}, with_diamonds(99), false},
      {"at threshold", {{"enabled", true}, {"min_diamonds", 100}}, with_diamonds(100), true},
  };
  for (const auto& k : cases) {
    database_->unit([](db::Connection& c) { c.exec("DELETE FROM game_notices"); });
    configure(k.settings);
    EXPECT_EQ(put(k.notice, kT0).has_value(), k.written) << k.what;
    EXPECT_EQ(rows().size(), k.written ? 1u : 0u) << k.what;
  }
}

TEST_F(Queue, KeepsTheNewest500PerCreator) {
  configure({{"enabled", true}}, 2);
  GiftNotice other = gift();
  other.user_id = 2;
  // Stored first, so it has the lowest id. Pruning by age without regard to the creator would
  // remove this row before any of creator 1's.
  put(other, kT0);
  database_->unit([](db::Connection& c) {
    // Distinct senders keep the 501 notices from merging although they are 1 s apart. Most have
    // expired by the last call, yet they stay: rows leave by number, not by expiry.
    for (int i = 0; i < 501; ++i) enqueue(c, gift("5655", "v" + std::to_string(i)), kT0 + i);
  });
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 501u) << "500 of creator 1 and the one of creator 2";
  EXPECT_EQ(stored[0]["user_id"], 2) << "another creator's notice is not pruned";
  EXPECT_EQ(stored[1]["sender"], "v1") << "the oldest of creator 1 is gone";
  EXPECT_EQ(stored.back()["sender"], "v500");
}

TEST_F(Queue, SnapshotViews) {
  for (int i = 0; i < 3; ++i) put(gift("5655", "v" + std::to_string(i)), kT0 + i * 0.1);
  // Inserted last but oldest by time, so insertion order and time order disagree here. It expired
  // at kT0 - 95.
  put(gift("5655", "old"), kT0 - 100);  // expired long ago
  const double now = kT0 + 1;

  Json priv = snap(false, 0, now);
  ASSERT_EQ(priv["active"].size(), 3u);
  EXPECT_EQ(priv["active"][0]["sender"], "v2") << "newest update first";
  EXPECT_EQ(priv["history"].size(), 4u) << "history lists expired notices too";
  EXPECT_EQ(priv["active"][0].size(), 13u) << "all columns";

  // The updates lie at kT0, + 0.1 and + 0.2, so a since of kT0 + 0.15 leaves v2 alone.
  EXPECT_EQ(snap(false, kT0 + 0.15, now)["active"].size(), 1u) << "since omits older updates";

  configure({{"enabled", true}, {"max_visible", 1}});
  EXPECT_EQ(snap(false, 0, now)["active"][0]["sender"], "v2");

  configure({{"enabled", true}});  // output "self"
  Json pub = snap(true, 0, now);
  EXPECT_TRUE(pub["active"].empty());
  EXPECT_TRUE(pub["history"].empty());

  configure({{"enabled", true}, {"output", "both"}});
  pub = snap(true, 0, now);
  EXPECT_EQ(pub["active"].size(), 3u);
  EXPECT_TRUE(pub["history"].empty()) << "the public view never lists history";

  // Turning notices off empties the active list even though none of the three has expired, while
  // the private history stays readable.
  configure({{"enabled", false}, {"output", "both"}});
  priv = snap(false, 0, now);
  EXPECT_TRUE(priv["active"].empty());
  EXPECT_EQ(priv["history"].size(), 4u);

  configure({{"enabled", true}});
  // At kT0 + 1 the three notices would still be active, as the earliest of them runs until kT0 +
  // 5; the empty list comes from this call.
  database_->unit([](db::Connection& c) { expire_all(c, 1); });
  EXPECT_TRUE(snap(false, 0, now)["active"].empty()) << "ended by hand";
}

// An unreadable stored document never makes the queue fail: what cannot be used takes its
// default, and the fault is reported once per creator.
TEST_F(Queue, UnreadableSettingsFallBackToDefaults) {
  struct Case {
    const char* stored;
    bool written;  // the defaults keep notices off
  };
  const Case cases[] = {
      {"{not json", false},
      {"[1, 2]", false},
      {"", false},
      {R"({"enabled": true, "duration": "long", "gift_ids": "5655"})", true},
      {R"({"enabled": "yes"})", false},
  };
  for (const auto& k : cases) {
    // New for each case, so a fault reported for an earlier document cannot satisfy the check
    // below.
    SettingsFaults faults;
    store_raw_settings(k.stored);
    EXPECT_EQ(put(gift(), kT0, &faults).has_value(), k.written) << k.stored;
    // 10 s after the first, beyond the merge window, so the fourth case leaves two rows. The
    // expiry check after the loop reads the second of them, because the fifth case writes none.
    EXPECT_EQ(put(gift(), kT0 + 10, &faults).has_value(), k.written) << k.stored;
    EXPECT_TRUE(faults.reported(1)) << k.stored;
    EXPECT_FALSE(faults.reported(2));
    const SettingsRead read = merge_settings(k.stored);
    EXPECT_FALSE(read.intact);
    for (const auto& [key, value] : defaults().items())
      EXPECT_EQ(read.settings.at(key).type(), value.type()) << k.stored << " " << key;
  }
  // The usable members were kept, the others defaulted: 5 seconds, and "all" still lets it in.
  EXPECT_DOUBLE_EQ(rows().back()["expires_at"].get<double>(), kT0 + 10 + 5);

  // An unknown member is dropped without counting as damage, so the document is still intact.
  const SettingsRead good = merge_settings(R"({"size": 150, "extra": 1})");
  EXPECT_TRUE(good.intact);
  EXPECT_EQ(good.settings["size"], 150);
  EXPECT_FALSE(good.settings.contains("extra"));
}

TEST_F(Queue, InitAddsTheSenderKeyToAnOlderTable) {
  db::Database older(folder_ / "older.sqlite3");
  older.unit([](db::Connection& c) {
    // The current table without sender_key: 12 columns against the 13 a snapshot entry has. The
    // row inserted next shows that init() upgrades a table that already holds data.
    c.exec("CREATE TABLE game_notices (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, "
           "gift_id TEXT NOT NULL, name TEXT NOT NULL, sender TEXT NOT NULL, source TEXT NOT NULL, "
           "count INTEGER NOT NULL, image_url TEXT NOT NULL, diamond_count INTEGER, created_at REAL NOT NULL, "
           "updated_at REAL NOT NULL, expires_at REAL NOT NULL)");
    c.exec("INSERT INTO game_notices (user_id, gift_id, name, sender, source, count, image_url, "
           "created_at, updated_at, expires_at) VALUES (1, '1', 'n', 's', 'tikfinity', 1, '', 1, 1, 2)");
  });
  older.unit([](db::Connection& c) { init(c); });
  older.unit([](db::Connection& c) { init(c); });  // twice is harmless
  const auto row = older.unit([](db::Connection& c) { return c.query_one("SELECT * FROM game_notices"); });
  ASSERT_TRUE(row);
  // Existing rows get empty text for the new column, not NULL.
  EXPECT_EQ((*row)["sender_key"], "");
}

}  // namespace
}  // namespace fragtide::notices
