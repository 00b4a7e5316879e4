// The gift list side of GiftCatalog against a real HTTPS gift-list peer: fetching and storing,
// bad answers, the refresh rules, background fetches, the interval, and what survives a restart.
#ifndef _WIN32
#include <dirent.h>
#endif

#include <fstream>
#include <future>

#include "catalog/gift_list_parser.hpp"
#include "catalog_fixture.hpp"
#include "db/database.hpp"

namespace fragtide::catalog {
namespace {

using namespace std::chrono_literals;

// Runs GiftCatalog's list handling from fetch to storage and back. A test sets the peer's answer,
// opens a catalog over the fixture's folder, calls refresh() or ensure(), and checks the returned
// snapshot and the number of requests the peer saw. Destroying a catalog and opening another over
// the same folder plays a restart, and some tests change the database in between. Intervals and
// waits follow the manual clock, while answer delays and the fetch limit run in real time, so
// background work is polled for with eventually().
Json two_gifts() { return Json::array({gift_entry(5655, "Rose", "/img/rose.png"), gift_entry(7934, "Heart Me", "/img/heart.png", 2)}); }

// Keeps the order of the rows, so comparing the result checks order as well as content. It also
// relies on ids being strings in a snapshot, although gift_entry writes them as numbers.
std::vector<std::string> ids(const Json& snapshot) {
  std::vector<std::string> out;
  for (const Json& row : snapshot["items"]) out.push_back(row["id"]);
  return out;
}

// The failure text with the error's type name in the brackets, as it appears in a snapshot's
// "error".
std::string failed(const std::string& type) { return "ギフト一覧の取得に失敗しました（" + type + "）。"; }

#ifndef _WIN32
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return names;
  while (const dirent* entry = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // An entry whose comm file cannot be read, such as a thread that ended since the folder was
    // listed, is left out.
    if (std::getline(comm, name)) names.push_back(name);
  }
  ::closedir(tasks);
  return names;
}
#endif

TEST_F(CatalogTest, RefreshStoresTheListAndARestartRestoresIt) {
  serve_list(two_gifts());
  auto catalog = open();
  EXPECT_EQ(catalog->snapshot()["state"], "empty");
  // The version joins the fetch time and the image revision; "never" stands in while there is no
  // fetch time.
  EXPECT_EQ(catalog->version(), "never:0");

  const Json s = catalog->refresh();
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(ids(s), (std::vector<std::string>{"5655", "7934"}));
  EXPECT_EQ(s["fetched_at"], clock_.wall_seconds());
  EXPECT_EQ(s["attempted_at"], clock_.wall_seconds());
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["stale"], false);
  // The attempt was made at the clock's present time, so the full 60 seconds remain.
  EXPECT_EQ(s["retry_after"], 60);
  EXPECT_EQ(s["provenance"], (Json{{"endpoint", peer_.base_url() + kListPath}, {"request_region", "JP"}, {"language", "ja"},
                                   {"authenticated", false}, {"region_verified", false}, {"room_specific", false}}));
  // The second gift has type 2 and is not streakable; the import test shows type 1 giving true.
  EXPECT_EQ(catalog->find("7934").value()["streakable"], false);
  EXPECT_FALSE(catalog->find("1").has_value());
  EXPECT_EQ(catalog->version(), Json(clock_.wall_seconds()).dump() + ":0");
  // Shortened so that the 601 seconds below are enough to make the restored list stale.
  catalog->set_interval(Json(600));
  const Json before = catalog->snapshot();
  // Closes the first catalog before another one opens the same folder.
  catalog.reset();

  clock_.advance(601);
  const Json restored = open()->snapshot();
  // Rows read back from disk are "cached"; "ready" is for a list fetched by this object.
  EXPECT_EQ(restored["state"], "cached");
  EXPECT_EQ(restored["items"], before["items"]);
  for (const char* key : {"fetched_at", "attempted_at", "provenance", "skipped", "source", "refresh_interval"}) {
    EXPECT_EQ(restored[key], before[key]) << key;
  }
  EXPECT_EQ(restored["stale"], true);
}

TEST_F(CatalogTest, BadAnswersKeepTheRowsAndTheErrorSurvivesARestart) {
  serve_list(two_gifts());
  auto catalog = open();
  catalog->refresh();
  struct Case {
    const char* what;
    fakes::HttpsAnswer answer;
    std::string error;
  };
  const std::string json = "application/json";
  // The first two answers have no usable list, the third has entries but none valid (id 0, blank
  // name), and the last two fail before there is a list to parse. Each group has its own error
  // text.
  const Case cases[] = {
      {"empty list", {200, {{"Content-Type", json}}, R"({"data":{"gifts":[]}})", {}, {}}, kGiftListFormatMessage},
      {"no list", {200, {{"Content-Type", json}}, R"({"data":{"other":1}})", {}, {}}, kGiftListFormatMessage},
      {"no valid row", {200, {{"Content-Type", json}}, R"({"data":{"gifts":[{"id":0,"name":"x"},{"id":"2","name":" "}]}})", {}, {}},
       kNoValidGiftMessage},
      {"not JSON", {200, {{"Content-Type", json}}, "{\"data\": [", {}, {}}, failed("InvalidResponse")},
      {"server error", {503, {{"Content-Type", json}}, "{}", {}, {}}, failed("HTTPStatusError")},
  };
  for (const auto& c : cases) {
    // Passes the 60-second wait; otherwise refresh() would return without asking the peer and the
    // new answer would go unused.
    clock_.advance(61);
    peer_.answer(kListPath, c.answer);
    const Json s = catalog->refresh();
    EXPECT_EQ(s["state"], "error") << c.what;
    EXPECT_EQ(s["error"], c.error) << c.what;
    EXPECT_EQ(ids(s), (std::vector<std::string>{"5655", "7934"})) << c.what;
    EXPECT_EQ(s["attempted_at"], clock_.wall_seconds()) << c.what;
    // The rows are at most about five minutes old here, far below the default interval of 21600
    // seconds, so it is the failure that makes them stale.
    EXPECT_EQ(s["stale"], true) << c.what;
  }
  catalog.reset();
  const Json restored = open()->snapshot();
  EXPECT_EQ(restored["state"], "error");
  // The stored error is that of the last case, not the first.
  EXPECT_EQ(restored["error"], failed("HTTPStatusError"));
  EXPECT_EQ(ids(restored), (std::vector<std::string>{"5655", "7934"}));
}

TEST_F(CatalogTest, DuplicatesAndTheCutAreCountedAsSkipped) {
  Json gifts = Json::array();
  for (int i = 1; i <= 5001; ++i) gifts.push_back(gift_entry(i, "Gift " + std::to_string(i), "/img/g.png"));
  // Index 1 held id 2; it now repeats id 1. Of the 5001 entries the first 5000 are taken, and
  // dropping the duplicate leaves 4999 rows with 1 skipped. The entry beyond the cut adds nothing
  // to that count.
  gifts[1] = gift_entry(1, "Again", "/img/g.png");
  serve_list(gifts);
  const Json s = open()->refresh();
  EXPECT_EQ(s["items"].size(), 4999u);
  EXPECT_EQ(s["skipped"], 1);
  EXPECT_EQ(s["items"].back()["id"], "5000");
}

TEST_F(CatalogTest, ARefreshSoonAfterTheLastAttemptChangesNothing) {
  serve_list(two_gifts());
  auto catalog = open();
  catalog->refresh();
  clock_.advance(30);
  const Json s = catalog->refresh();
  // 60 - 30 = 30 seconds remain, and the hit count shows that no request was sent.
  EXPECT_EQ(s["retry_after"], 30);
  EXPECT_EQ(s["state"], "ready");
  EXPECT_EQ(peer_.hits(kListPath), 1);
  // Now exactly 60 seconds after the attempt, which is already enough. It also shows that the
  // refused call did not restart the wait.
  clock_.advance(30);
  catalog->refresh();
  EXPECT_EQ(peer_.hits(kListPath), 2);
}

TEST_F(CatalogTest, TwoRefreshesAtOnceMakeOneFetch) {
  serve_list(two_gifts(), 400ms);
  auto catalog = open();
  // The future is declared after the catalog, and its destructor waits for the task, so the
  // catalog outlives the call even if the assertion below ends the test early.
  auto first = std::async(std::launch::async, [&] { return catalog->refresh(); });
  // Waits until the peer has the request, so that the second call surely meets a running fetch.
  ASSERT_TRUE(eventually([&] { return peer_.hits(kListPath) == 1; }));
  const Json second = catalog->refresh();  // returns at once with the fetch still running
  EXPECT_EQ(second["state"], "loading");
  EXPECT_EQ(first.get()["state"], "ready");
  EXPECT_EQ(peer_.hits(kListPath), 1);
}

TEST_F(CatalogTest, ASlowListEndsAtTheOverallLimit) {
  serve_list(two_gifts(), 3s);
  GiftCatalogOptions o = options();
  // Shorter than both the peer's 3-second delay and the 5-second HTTP time-out, so this limit is
  // the one that ends the fetch. Finishing within 2 seconds shows that the answer was not waited
  // for.
  o.fetch_limit = 300ms;
  const auto started = std::chrono::steady_clock::now();
  const auto catalog = open(std::move(o));
  const Json s = catalog->refresh();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], failed("TimeoutError"));
}

TEST_F(CatalogTest, AWrongClientVersionIsAnOrdinaryFailure) {
  GiftCatalogOptions o = options();
  // The mismatch has to come back as the snapshot's error, not as an exception out of refresh().
  o.client_factory = [] { return webcast::make_gift_list_client({}, "0.9.9"); };
  const Json s = open(std::move(o))->refresh();
  EXPECT_EQ(s["error"], failed("LibraryVersionMismatch"));
}

TEST_F(CatalogTest, EnsureFetchesInTheBackgroundOnlyWhenDue) {
  // The delay keeps the fetch running long enough for its thread to be found in the list.
  serve_list(two_gifts(), 500ms);
  auto catalog = open();
  const Json first = catalog->ensure();  // never attempted: due at once
  EXPECT_EQ(first["state"], "loading");
#ifndef _WIN32  // the thread list is read from /proc
  ASSERT_TRUE(eventually([] {
    for (const auto& name : thread_names()) {
      if (name == "mirvo-catalog-h") return true;  // the OS keeps 15 characters
    }
    return false;
  }));
#endif
  ASSERT_TRUE(eventually([&] { return catalog->snapshot()["state"] == "ready"; }));

  // One second short of the default interval of 21600. The clock stood still during the fetch, so
  // the age is exact, and the final count of 2 proves that this call started nothing.
  clock_.advance(21599);
  EXPECT_EQ(catalog->ensure()["state"], "ready");
  clock_.advance(1);
  EXPECT_EQ(catalog->ensure()["state"], "loading");
  ASSERT_TRUE(eventually([&] { return catalog->snapshot()["state"] == "ready"; }));
  EXPECT_EQ(peer_.hits(kListPath), 2);
}

TEST_F(CatalogTest, IntervalIsAWholeNumberOfSecondsInRange) {
  auto catalog = open();
  // The first two lie one outside the range of 300 to 86400, whose ends are both accepted below.
  // The others have the wrong type: 600.0 is refused although its value is whole and in range.
  for (const Json& bad : {Json(299), Json(86401), Json(true), Json(600.0), Json("600"), Json(nullptr)}) {
    try {
      catalog->set_interval(bad);
      ADD_FAILURE() << bad.dump() << " was taken";
    } catch (const CatalogError& e) {
      EXPECT_STREQ(e.what(), kIntervalMessage);
    }
  }
  EXPECT_EQ(catalog->set_interval(Json(86400))["refresh_interval"], 86400);
  EXPECT_EQ(catalog->set_interval(Json(300))["refresh_interval"], 300);
  catalog.reset();
  EXPECT_EQ(open()->snapshot()["refresh_interval"], 300);
}

TEST_F(CatalogTest, StartUpRepairsStoredValues) {
  // Opening once creates the database and its tables; closing it again leaves the file free for
  // the direct edit.
  open().reset();
  db::Database(options().directory / "catalog.sqlite3").unit([](db::Connection& c) {
    // Each value is valid JSON but of the wrong type or out of range. Such values fall back to
    // their defaults without an error, unlike text that is not JSON at all.
    c.exec("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES ('refresh_interval', '60'), ('fetched_at', '-5'), "
           "('attempted_at', '\"yesterday\"'), ('error', '7'), ('skipped', '1.5'), ('image_revision', '\"x\"')");
  });
  const Json s = open()->snapshot();
  EXPECT_EQ(s["refresh_interval"], 21600);
  EXPECT_EQ(s["fetched_at"], nullptr);
  EXPECT_EQ(s["attempted_at"], nullptr);
  EXPECT_EQ(s["error"], "");
  EXPECT_EQ(s["skipped"], 0);
  EXPECT_EQ(s["image_revision"], 0);
  EXPECT_EQ(s["state"], "empty");
}

TEST_F(CatalogTest, ASettingStoredAsBrokenJsonIsReportedAndTheRowsStayUsable) {
  serve_list(two_gifts());
  open()->refresh();
  struct Case {
    const char* key;
    bool reported;  // a member of another version is none of this catalog's business
  };
  for (const Case& c : {Case{"refresh_interval", true}, Case{"error", true}, Case{"from_a_later_version", false}}) {
    SCOPED_TRACE(c.key);
    db::Database(options().directory / "catalog.sqlite3").unit([&](db::Connection& conn) {
      // Takes out the previous case's row, so only one setting is broken at a time. A removed
      // refresh_interval then reads as the default.
      conn.exec("DELETE FROM catalog_meta WHERE value = '{broken'");
      conn.exec("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES (?, '{broken')", {std::string(c.key)});
    });
    const Json s = open()->snapshot();
    EXPECT_EQ(s["state"], c.reported ? "error" : "cached");
    EXPECT_EQ(s["error"], c.reported ? kStoredCatalogMessage : "");
    EXPECT_EQ(ids(s), (std::vector<std::string>{"5655", "7934"}));
    EXPECT_EQ(s["refresh_interval"], 21600);
  }
}

TEST_F(CatalogTest, StoredRowsAreCheckedAgainAtStartUp) {
  serve_list(two_gifts());
  open()->refresh();
  GiftCatalogOptions o = options();
  // Replaces the accepted hosts with one that does not match the stored addresses. The rows stay,
  // but their picture and preview addresses are emptied.
  o.image_hosts = {".other-cdn.test"};
  const Json s = open(std::move(o))->snapshot();
  EXPECT_EQ(ids(s), (std::vector<std::string>{"5655", "7934"}));
  EXPECT_EQ(s["items"][0]["image_url"], "");
  EXPECT_EQ(s["items"][0]["preview_url"], "");
}

TEST_F(CatalogTest, TheOlderCatalogFileIsImportedOnce) {
  const auto folder = options().directory;
  std::filesystem::create_directories(folder);
  // The second row has an unusable id and is dropped on import, yet "skipped" stays at the file's
  // own 2. The file has no "streakable", so that member is derived from the type.
  const Json old = {{"items",
                     {{{"id", "11"}, {"name", "Old Rose"}, {"image_url", cdn_url("/img/old.png")}, {"diamond_count", 5}, {"type", 1}},
                      {{"id", "bad"}, {"name", "Broken"}, {"image_url", ""}}}},
                    {"fetched_at", 1600000000.5},
                    {"skipped", 2}};
  std::ofstream(folder / "catalog.json") << old.dump();

  const Json imported = open()->snapshot();
  EXPECT_EQ(imported["state"], "cached");
  EXPECT_EQ(ids(imported), (std::vector<std::string>{"11"}));
  EXPECT_EQ(imported["items"][0]["streakable"], true);
  EXPECT_EQ(imported["fetched_at"], 1600000000.5);
  EXPECT_EQ(imported["skipped"], 2);

  serve_list(two_gifts());
  // Puts a newer list in the database, so the next start would show "11" again if it still read
  // the file.
  open()->refresh();
  // The file is still there, but the database is what counts from now on.
  EXPECT_EQ(ids(open()->snapshot()), (std::vector<std::string>{"5655", "7934"}));
}

TEST_F(CatalogTest, AnUnreadableStoreIsReportedAndNotFatal) {
  const auto folder = options().directory;
  std::filesystem::create_directories(folder);
  // These bytes are not an SQLite database, so the store cannot be read. Opening the catalog must
  // still succeed and leave an object that can be asked for its state.
  std::ofstream(folder / "catalog.sqlite3") << std::string(4096, 'x');
  auto catalog = open();
  const Json s = catalog->snapshot();
  EXPECT_EQ(s["state"], "error");
  EXPECT_EQ(s["error"], kStoredCatalogMessage);
  EXPECT_TRUE(s["items"].empty());
  serve_list(two_gifts());
  EXPECT_EQ(catalog->refresh()["error"], failed("RuntimeError"));  // still nowhere to store the list
}

}  // namespace
}  // namespace fragtide::catalog
