// The promises of the unit of work, each shown on a real SQLite file: what commits, what rolls
// back, which connection a nested unit gets, that kept statements survive their units, and that
// the data-version check sees other connections' commits.
#include "db/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::db {
namespace {

class UnitOfWork : public ::testing::Test {
 protected:
  void SetUp() override {
    database_.unit([](Connection& c) {
      c.script("PRAGMA journal_mode=WAL; CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);");
    });
    database_.hold_open();
  }

  std::int64_t count() const {
    return database_.unit([](Connection& c) { return c.query_one("SELECT COUNT(*) AS n FROM items")->at("n").get<std::int64_t>(); });
  }

  testing::TempDir dir_;
  Database database_{dir_.path() / "store.sqlite3"};
};

// Both entry points make the same promises; each case runs on both.
enum class Entry { unit, writer };
class EveryEntry : public UnitOfWork, public ::testing::WithParamInterface<Entry> {
 protected:
  template <class F>
  decltype(auto) run(F&& f) {
    if (GetParam() == Entry::writer) return database_.writer_unit(15.0, std::forward<F>(f));
    return database_.unit(std::forward<F>(f));
  }
};
INSTANTIATE_TEST_SUITE_P(Db, EveryEntry, ::testing::Values(Entry::unit, Entry::writer),
                         [](const auto& info) { return info.param == Entry::writer ? "writer_unit" : "unit"; });

TEST_P(EveryEntry, AnEarlyReturnCommitsWhatWasDone) {
  const int taken = run([](Connection& c) {
    c.exec("INSERT INTO items (name) VALUES ('first')");
    if (c.last_insert_id() > 0) return 1;  // leaves before the second insert
    c.exec("INSERT INTO items (name) VALUES ('second')");
    return 2;
  });
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(count(), 1);
}

TEST_P(EveryEntry, AnExceptionRollsBackEveryStatementOfTheUnit) {
  EXPECT_THROW(run([](Connection& c) {
                 c.exec("INSERT INTO items (name) VALUES ('first')");
                 c.exec("INSERT INTO items (name) VALUES ('second')");
                 throw std::runtime_error("fails after two writes");
               }),
               std::runtime_error);
  EXPECT_EQ(count(), 0);
}

TEST_P(EveryEntry, AStoreFailureMidUnitRollsBackTheEarlierWrites) {
  // A trigger that refuses the second row stands for a store that fails part way.
  database_.unit([](Connection& c) {
    c.exec("CREATE TRIGGER refuse_second BEFORE INSERT ON items WHEN NEW.name = 'second' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  });
  EXPECT_THROW(run([](Connection& c) {
                 c.exec("INSERT INTO items (name) VALUES ('first')");
                 c.exec("INSERT INTO items (name) VALUES ('second')");
               }),
               ConstraintError);
  EXPECT_EQ(count(), 0);
  // The connection is clean for the next unit.
  run([](Connection& c) { c.exec("INSERT INTO items (name) VALUES ('third')"); });
  EXPECT_EQ(count(), 1);
}

TEST_P(EveryEntry, ANestedUnitHasAConnectionOfItsOwnAndCommitsApart) {
  EXPECT_THROW(run([&](Connection& outer) {
                 outer.query("SELECT * FROM items");  // reads only: no write lock held yet
                 database_.unit([&](Connection& inner) {
                   EXPECT_NE(inner.handle(), outer.handle());
                   inner.exec("INSERT INTO items (name) VALUES ('nested')");
                 });
                 throw std::runtime_error("the outer unit fails after the nested one committed");
               }),
               std::runtime_error);
  EXPECT_EQ(count(), 1);

  // Uncommitted writes of the outer unit stay invisible to a nested one.
  run([&](Connection& outer) {
    outer.exec("INSERT INTO items (name) VALUES ('outer')");
    const auto seen = database_.unit([](Connection& inner) { return inner.query("SELECT name FROM items WHERE name = 'outer'"); });
    EXPECT_TRUE(seen.empty());
  });
  EXPECT_EQ(count(), 2);
}

TEST_F(UnitOfWork, KeptConnectionsKeepTheirStatementsAcrossUnitsAndFailures) {
  const char* insert = "INSERT INTO items (name) VALUES (?)";
  sqlite3* first_handle = nullptr;
  sqlite3_stmt* first_statement = nullptr;
  database_.unit([&](Connection& c) {
    c.exec(insert, {"a"});
    first_handle = c.handle();
    first_statement = sqlite3_next_stmt(c.handle(), nullptr);
  });
  ASSERT_NE(first_statement, nullptr);
  // The thread's next unit runs on the same connection with the same prepared statement, even
  // after that statement failed (a duplicate name) in a unit that rolled back.
  EXPECT_THROW(database_.unit([&](Connection& c) { c.exec(insert, {"a"}); }), ConstraintError);
  database_.unit([&](Connection& c) {
    EXPECT_EQ(c.handle(), first_handle);
    c.exec(insert, {"b"});
    bool still_there = false;
    for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s; s = sqlite3_next_stmt(c.handle(), s))
      still_there = still_there || s == first_statement;
    EXPECT_TRUE(still_there);
  });
  EXPECT_EQ(count(), 2);

  // The writer connection does the same.
  sqlite3* writer_handle = nullptr;
  database_.writer_unit(15.0, [&](Connection& c) { writer_handle = c.handle(); c.exec(insert, {"c"}); });
  database_.writer_unit(15.0, [&](Connection& c) {
    EXPECT_EQ(c.handle(), writer_handle);
    EXPECT_TRUE(c.kept());
  });
}

TEST_F(UnitOfWork, TheDataVersionMovesOnlyWithAnotherConnectionsCommit) {
  const auto before = database_.data_version();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(database_.data_version(), before);

  // A rolled-back unit commits nothing.
  EXPECT_THROW(database_.unit([](Connection& c) {
                 c.exec("INSERT INTO items (name) VALUES ('gone')");
                 throw std::runtime_error("rolled back");
               }),
               std::runtime_error);
  EXPECT_EQ(database_.data_version(), before);

  // A commit on another thread's connection is seen.
  std::thread([&] { database_.unit([](Connection& c) { c.exec("INSERT INTO items (name) VALUES ('t')"); }); }).join();
  const auto after_thread = database_.data_version();
  EXPECT_NE(after_thread, before);

  // So is one through a second Database object on the same file, as another process would be.
  Database other(dir_.path() / "store.sqlite3");
  other.unit([](Connection& c) { c.exec("INSERT INTO items (name) VALUES ('other')"); });
  EXPECT_NE(database_.data_version(), after_thread);
}

TEST_F(UnitOfWork, AWriterBusyPastItsTimeoutIsABusyError) {
  Database other(dir_.path() / "store.sqlite3");
  other.unit([&](Connection& holder) {
    holder.exec("INSERT INTO items (name) VALUES ('held')");  // holds the write lock
    std::thread([&] {
      EXPECT_THROW(database_.unit(0.05, [](Connection& c) { c.exec("INSERT INTO items (name) VALUES ('late')"); }),
                   BusyError);
    }).join();
  });
  EXPECT_EQ(count(), 1);
}

// A thread keeps its connection between units; once the last copy of the database is gone, every
// thread's connection is closed at once, not when that thread next works: no file stays open (on
// Windows an open file could be neither removed nor replaced).
TEST(ClosedDatabase, LeavesNoFileOpenInAnyThread) {
  testing::TempDir dir;
  const auto file = dir.path() / "closed.sqlite3";
  std::mutex mutex;
  std::condition_variable changed;
  bool worked = false, done = false;
  {
    auto database = std::make_unique<Database>(file);
    database->unit([](Connection& c) { c.script("PRAGMA journal_mode=WAL; CREATE TABLE t (x INTEGER);"); });
    Database copy = *database;
    // A thread that did a unit of work and lives on, idle.
    std::thread worker([&] {
      copy.unit([](Connection& c) { c.exec("INSERT INTO t VALUES (1)"); });
      std::unique_lock lock(mutex);
      worked = true;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return worked; });
    }
    EXPECT_TRUE(testing::file_is_open(file));
    database.reset();
    EXPECT_TRUE(testing::file_is_open(file)) << "a copy still serves";
    copy = Database(dir.path() / "other.sqlite3");
    EXPECT_FALSE(testing::file_is_open(file)) << "closed while its thread still runs";
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    worker.join();
  }
  std::filesystem::remove(file);
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace fragtide::db
