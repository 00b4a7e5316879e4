/*
 * Checks the admin store against real SQLite files in temporary directories: the first opening
 * seeds the tables, later ones keep what was written, and rows() returns the newest rows of a
 * known table. Changes made through db() and log() are read back with rows().
 */
#include <gtest/gtest.h>

#include <regex>

#include "mirvo_admin/store.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::mirvo_admin {
namespace {

TEST(AdminStore, SeedsOnceAndKeepsLaterRecordsAcrossStarts) {
  testing::TempDir dir;
  // The directory "nested" does not exist yet, so the store has to create it.
  const auto path = dir.path() / "nested" / "admin-demo.sqlite3";
  {
    Store store(path);
    const auto users = store.rows("demo_users");
    ASSERT_EQ(users.size(), 3u);
    EXPECT_EQ(users[0]["id"], 3);  // newest first
    EXPECT_EQ(users[2]["name"], "デモ配信者 A");
    EXPECT_EQ(Json::parse(users[2]["rules"].get<std::string>())["gifts"][0]["name"], "サンプルギフト");
    EXPECT_EQ(store.rows("demo_gifts").at(0)["gift_id"], "未照合");
    EXPECT_EQ(store.rows("errors").at(0)["severity"], "warning");
    // Changes a seeded row, so seeding again on the second start would show as a lost status.
    store.db([](db::Connection& c) { c.exec("UPDATE demo_users SET status = 'suspended' WHERE id = 1"); });
    store.log("demo-operator", "demo.gift.save", "x");
  }
  Store again(path);
  EXPECT_EQ(again.rows("demo_users").size(), 3u);
  EXPECT_EQ(again.rows("demo_users")[2]["status"], "suspended");
  EXPECT_EQ(again.rows("errors").size(), 1u);
  EXPECT_EQ(again.rows("audit").size(), 1u);
}

TEST(AdminStore, RowsAreTheNewest200InRowOrderAndReSavesKeepTheirPlace) {
  testing::TempDir dir;
  Store store(dir.path() / "a.sqlite3");
  store.db([](db::Connection& c) {
    // Targets run from 0 to 249, so the newest 200 are 249 down to 50.
    for (int i = 0; i < 250; ++i) Store::audit(c, "anonymous", "access.denied", std::to_string(i));
    for (const char* id : {"first", "second"}) {
      c.exec("INSERT INTO demo_notices VALUES (?, 't', 'b', 'draft', 'x')", {id});
    }
    // The conflict updates the existing row, which keeps its row number, so "first" stays behind
    // "second".
    c.exec("INSERT INTO demo_notices VALUES ('first', 't2', 'b', 'published', 'y') ON CONFLICT(id) DO UPDATE "
           "SET title = excluded.title");
  });
  const auto audit = store.rows("audit");
  ASSERT_EQ(audit.size(), 200u);
  EXPECT_EQ(audit.front()["target"], "249");
  EXPECT_EQ(audit.back()["target"], "50");
  const auto notices = store.rows("demo_notices");
  EXPECT_EQ(notices[0]["id"], "second");
  EXPECT_EQ(notices[1]["title"], "t2");
  // SQL cannot bind a table name as a parameter, so rows() has to refuse names outside its own
  // set.
  EXPECT_THROW(store.rows("principals"), std::logic_error);
  EXPECT_THROW(store.rows("audit; DROP TABLE audit"), std::logic_error);
}

TEST(AdminStore, TimestampAndDigestForms) {
  EXPECT_TRUE(std::regex_match(timestamp(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
  EXPECT_EQ(digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace fragtide::mirvo_admin
