/*
 * Checks the order of a settings save and what survives when it fails. The fixture builds a real
 * database in a temporary folder and wires the service core to a recording cloud and a change
 * feed. Both write into one list of steps, so the list shows the sequence across them: mark inside
 * the database unit, then the change notice, then the cloud call after the lock is released. A
 * failure inside the unit must leave the stored theme untouched and add no later step.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <stdexcept>

#include "common/json.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"
#include "service/settings_save.hpp"

namespace fragtide::service {
namespace {

// The cloud copy as the save reaches it: records each step with what it could see then.
struct RecordingCloud : CloudSync {
  // Must point at the mutex given to the service core before a save runs, as after_save
  // dereferences it without a check.
  std::recursive_timed_mutex* lock = nullptr;
  std::vector<std::string> steps;
  bool fail_mark = false;
  void mark_pending(db::Connection& c, std::int64_t user_id) override {
    // The write of the same unit is visible here.
    const auto row = c.query_one("SELECT theme FROM users WHERE id = ?", {user_id});
    // The step is recorded before the optional throw, so a failed mark still shows in the list
    // although its unit is rolled back.
    steps.push_back("mark " + std::to_string(user_id) + " " + (*row)["theme"].get<std::string>());
    if (fail_mark) throw std::runtime_error("mark failed");
  }
  void after_save(std::int64_t user_id, const std::string& session_key) override {
    // LOCK is free again: another thread can take it.
    const bool free = std::async(std::launch::async, [this] {
                        if (!lock->try_lock()) return false;
                        lock->unlock();
                        return true;
                      }).get();
    steps.push_back("after " + std::to_string(user_id) + " " + session_key + (free ? " unlocked" : " locked"));
  }
};

// A fresh main database with one creator (theme cyan) and the recording cloud installed.
class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    // The random number keeps separate runs from sharing a folder.
    folder_ = std::filesystem::temp_directory_path() / ("fragtide-save-" + std::to_string(rd()));
    std::filesystem::create_directories(folder_);
    database_ = std::make_unique<db::Database>(folder_ / "fragtide.sqlite3");
    init_db(*database_);
    migrate(*database_);
    // The first row of a fresh table gets id 1, which save_theme, stored_theme and the
    // subscription below rely on.
    database_->unit([](db::Connection& c) {
      c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, theme, created_at) "
             "VALUES ('a@b.c', 'Creator', 'x:y', 'key', ?, 'cyan', 'now')",
             {dump(default_rules())});
    });
    cloud_.lock = &lock_;
    seams_.install_cloud(cloud_);
    core_ = std::make_unique<ServiceCore>(ServiceCore{*database_, lock_, seams_, changes_});
    // The notice goes into the cloud's list so that its place between mark and after can be
    // compared.
    changes_.subscribe(1, [this] { cloud_.steps.push_back("notify"); });
  }
  // The store closes before its folder goes (Windows removes no open file).
  void TearDown() override {
    // The core was built on the database, so it is released first.
    core_.reset();
    database_.reset();
    std::filesystem::remove_all(folder_);
  }

  Json save_theme(const std::string& theme, bool fail_write = false) {
    // With fail_write the refusal is thrown after the UPDATE has run, so the cyan read back later
    // proves a rollback and not a write that never happened.
    return save_settings(*core_, 1, "session-key", [&](db::Connection& c) {
      c.exec("UPDATE users SET theme = ?, revision = revision + 1 WHERE id = 1", {theme});
      if (fail_write) throw Refusal(409, "stale");
    });
  }
  std::string stored_theme() {
    return database_->unit([](db::Connection& c) {
      return (*c.query_one("SELECT theme FROM users WHERE id = 1"))["theme"].get<std::string>();
    });
  }

  std::filesystem::path folder_;
  std::unique_ptr<db::Database> database_;
  std::recursive_timed_mutex lock_;
  RecordingCloud cloud_;
  Seams seams_;
  ChangeFeed changes_;
  std::unique_ptr<ServiceCore> core_;
};

TEST_F(SettingsSave, WritesAndMarksInOneUnitThenTellsTheStreamsAndTheCloudAndAnswersThePrivateSnapshot) {
  const Json answer = save_theme("fps");
  EXPECT_EQ(cloud_.steps, (std::vector<std::string>{"mark 1 fps", "notify", "after 1 session-key unlocked"}));
  EXPECT_EQ(stored_theme(), "fps");
  EXPECT_EQ(answer["theme"], "fps");
  // The update adds one to the revision, so a new creator starts at 1 and the first save answers
  // 2.
  EXPECT_EQ(answer["revision"], 2);
  EXPECT_TRUE(answer.contains("overlay_key"));  // the private form
}

TEST_F(SettingsSave, AFailingWriteOrMarkRollsBackAndStopsTheSave) {
  // The write fails before the mark, so nothing at all is recorded.
  EXPECT_THROW(save_theme("fps", true), Refusal);
  EXPECT_TRUE(cloud_.steps.empty());
  EXPECT_EQ(stored_theme(), "cyan");

  // Now the write succeeds and the mark fails: the mark saw fps inside the unit, yet cyan is what
  // remains, with neither a notice nor a cloud call.
  cloud_.fail_mark = true;
  EXPECT_THROW(save_theme("fps"), std::runtime_error);
  EXPECT_EQ(cloud_.steps, (std::vector<std::string>{"mark 1 fps"}));
  EXPECT_EQ(stored_theme(), "cyan");
}

}  // namespace
}  // namespace fragtide::service
