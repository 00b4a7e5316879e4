/*
 * Checks how extensions add members to a creator's snapshot and supply the gift settings version.
 * The fixture opens a real database with one creator, and each test decides which extensions to
 * register on the shared seams. Snapshots are then taken through the service core in the private
 * and the public form. A helper picks out the names that extensions added, which depends on
 * snapshots keeping their members in insertion order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "common/json.hpp"
#include "service/live_state.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"

namespace fragtide::service {
namespace {

// An extension that adds one member naming itself (and the form it was asked for) and, when
// given, a gift settings version.
struct Marking : SnapshotExtension {
  Marking(std::string name, std::optional<std::string> version)
      : name(std::move(name)), version(std::move(version)) {}
  std::optional<std::string> gift_settings_version(const Json&) override { return version; }
  void extend(Json& snapshot, const Json& user_row, bool is_public) override {
    // Writing the form and the user's id into the member lets a test see which arguments the call
    // received.
    snapshot[name] = Json{{"public", is_public}, {"user", user_row["id"]}};
  }
  std::string name;
  std::optional<std::string> version;
};

// A fresh main database with one creator; the extensions are added by each test.
class SnapshotExtensions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = std::filesystem::temp_directory_path() / ("fragtide-snapshot-" + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    database_ = std::make_unique<db::Database>(folder_ / "fragtide.sqlite3");
    init_db(*database_);
    migrate(*database_);
    database_->unit([](db::Connection& c) {
      c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
             "VALUES ('a@b.c', 'Creator', 'x:y', 'key', ?, 'now')",
             {dump(default_rules())});
    });
    // The core is made before a test registers its extensions, so it has to see additions made to
    // seams_ afterwards.
    core_ = std::make_unique<ServiceCore>(ServiceCore{*database_, lock_, seams_, changes_});
  }
  // The store closes before its folder goes (Windows removes no open file).
  void TearDown() override {
    // The core was built on the database, so it is released first.
    core_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  // The snapshot's member names after the service's own last one (events).
  static std::vector<std::string> added(const Json& snapshot) {
    std::vector<std::string> names;
    bool after = false;
    for (const auto& [key, value] : snapshot.items()) {
      // These four are the service's own members that may follow events, so they are not counted
      // as additions.
      if (after && key != "email" && key != "overlay_key" && key != "rules" && key != "gift_settings_version")
        names.push_back(key);
      // Set after the check above, so events itself is not collected.
      if (key == "events") after = true;
    }
    return names;
  }

  std::filesystem::path folder_;
  std::unique_ptr<db::Database> database_;
  std::recursive_timed_mutex lock_;
  Seams seams_;
  ChangeFeed changes_;
  std::unique_ptr<ServiceCore> core_;
};

TEST_F(SnapshotExtensions, WithoutAnyTheSnapshotHasOnlyTheServiceMembers) {
  const Json snapshot = user_snapshot(*core_, 1, false);
  EXPECT_TRUE(added(snapshot).empty());
  EXPECT_FALSE(snapshot.contains("gift_settings_version"));
  // With no extension to ask, a row holding just an id is enough, and the answer is no version
  // rather than an empty one.
  EXPECT_EQ(gift_settings_version(*core_, Json{{"id", 1}}), std::nullopt);
}

TEST_F(SnapshotExtensions, EachExtendsInTheOrderAddedAndTheFirstVersionStands) {
  // The first extension has no version and is passed over, the second gives v2, and the v3 of the
  // third is ignored. All three still add their members, in the order of registration.
  Marking unversioned("first", std::nullopt), versioned("second", "v2"), later("third", "v3");
  seams_.add_snapshot_extension(unversioned);
  seams_.add_snapshot_extension(versioned);
  seams_.add_snapshot_extension(later);

  const Json mine = user_snapshot(*core_, 1, false);
  EXPECT_EQ(added(mine), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(mine["second"], (Json{{"public", false}, {"user", 1}}));
  EXPECT_EQ(mine["gift_settings_version"], "v2");
  EXPECT_EQ(gift_settings_version(*core_, Json{{"id", 1}}), "v2");

  // The public form runs the same extensions with the flag set to true, but leaves the gift
  // settings version out.
  const Json shown = user_snapshot(*core_, 1, true);
  EXPECT_EQ(added(shown), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(shown["third"], (Json{{"public", true}, {"user", 1}}));
  EXPECT_FALSE(shown.contains("gift_settings_version"));
}

}  // namespace
}  // namespace fragtide::service
