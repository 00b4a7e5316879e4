/*
 * Checks what the service provides before any creator is involved: its public pages and error
 * answers, the upgrade of an old database, and the choice of the data folder. Only the first test
 * talks to a running server through the fixture. The other two call the functions directly and use
 * a TempFolder where they need real files. For the upgrade, init_db runs before migrate, and the
 * pair is run twice to show that repeating it is harmless.
 */
#include "service_fixture.hpp"

#include <map>

#include "common/resources.hpp"
#include "service/schema.hpp"

namespace fragtide::testing {
namespace {

using ServiceHost = ServiceFixture;

TEST_F(ServiceHost, HealthPagesAndTranslatedErrors) {
  auto c = client();
  auto health = c.get("/api/health");
  ASSERT_EQ(health.status, 200);
  // Compares the whole object, so an additional member in the answer fails as well. The version is
  // read from the same resource folder and does not have to be edited here.
  EXPECT_EQ(health.json(), (Json{{"status", "ok"}, {"service", "MIRVO STREAM"},
                                 {"version", product_version(resource_root())}}));

  for (const std::string path : {"/", "/login", "/dashboard"}) {
    auto page = c.get(path);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("Cache-Control"), "no-store") << path;
    EXPECT_NE(page.header("Content-Type").value_or("").find("text/html"), std::string::npos);
    // The icon link has to follow the head tag directly, and its address carries a version query;
    // the value after v= is left open.
    EXPECT_NE(page.body.find("<head><link rel=\"icon\" href=\"/favicon.ico?v="), std::string::npos)
        << path;
    EXPECT_NE(page.body.find("<script defer src=\"/ui/i18n.js\"></script>"), std::string::npos);
  }
  auto mascot = c.get("/assets/MIRVO_STREAM_mascot.png");
  EXPECT_EQ(mascot.status, 200);
  EXPECT_EQ(mascot.header("Content-Type"), "image/png");
  // A PNG file starts with a non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(mascot.body.substr(1, 3), "PNG");

  auto missing = c.get("/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json(), (Json{{"detail", "見つかりません"}}));
  EXPECT_EQ(c.get("/static/../version.json").status, 404);
  // The path exists but not for GET, so the answer is 405 and not the 404 of an unknown path.
  EXPECT_EQ(c.get("/api/auth/login").status, 405);
}

// A main database written before the later columns and tables existed.
constexpr const char* kOldSchema = R"sql(
CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, email TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL, passhash TEXT NOT NULL, overlay_key TEXT UNIQUE NOT NULL,
  game TEXT NOT NULL DEFAULT 'APEX', base_target INTEGER NOT NULL DEFAULT 30,
  kills INTEGER NOT NULL DEFAULT 0, target INTEGER NOT NULL DEFAULT 30,
  game_kills INTEGER NOT NULL DEFAULT 0, matches INTEGER NOT NULL DEFAULT 0,
  likes INTEGER NOT NULL DEFAULT 0, stream_no INTEGER NOT NULL DEFAULT 1,
  theme TEXT NOT NULL DEFAULT 'cyan', rules TEXT NOT NULL, revision INTEGER NOT NULL DEFAULT 1,
  last_event TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL,
  stream_no INTEGER NOT NULL, kind TEXT NOT NULL, label TEXT NOT NULL, field TEXT,
  delta INTEGER NOT NULL DEFAULT 0, external_id TEXT, created_at TEXT NOT NULL);
INSERT INTO users (email, name, passhash, overlay_key, rules, created_at)
  VALUES ('old@example.com', 'Old', 'x:y', 'k', '{}', '2025-01-01T00:00:00+00:00');
INSERT INTO events (user_id, stream_no, kind, label, field, delta, external_id, created_at)
  VALUES (1, 1, 'like', 'old like', NULL, 0, 'like:m1', '2025-01-01T00:00:00+00:00'),
         (1, 1, 'system', 'old reset', NULL, 0, NULL, '2025-01-01T00:00:00+00:00');
)sql";

TEST(Migrations, OldDatabaseKeepsItsRowsAndSecondRunChangesNothing) {
  // Declared before the database, so it is destroyed after it and the folder is removed last.
  TempFolder folder;
  db::Database database(folder.path() / "fragtide.sqlite3");
  // The temporary connection closes at the end of this statement, so the old tables are in place
  // and nobody holds the file when the upgrade starts.
  db::Connection(database.file(), 5).script(kOldSchema);

  auto schema_text = [&] {
    // Includes the sql text of each entry in a fixed order, so a column added or a table rebuilt
    // by the second run would change the result, not just a new name.
    return database.unit([](db::Connection& c) {
      return c.query("SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
    });
  };
  service::init_db(database);
  service::migrate(database);
  auto first = schema_text();
  service::init_db(database);
  service::migrate(database);
  EXPECT_EQ(schema_text(), first);

  // Both rows must survive with the new columns filled in. Of the two events only the like has an
  // external_id, like:m1, so exactly one receipt is expected; the reset has NULL there and gets
  // none.
  database.unit([](db::Connection& c) {
    EXPECT_EQ(c.query_one("SELECT gallery_json FROM users")->at("gallery_json"), "{}");
    auto events = c.query("SELECT label, source, gift_key FROM events ORDER BY id");
    // A fatal assertion may stand here because the lambda returns void. It leaves the lambda only,
    // before events[0] could be read from an empty list.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"label", "old like"}, {"source", "legacy"}, {"gift_key", ""}}));
    // The logged event got its receipt, so a repeat is recognised.
    EXPECT_EQ(c.query("SELECT * FROM event_receipts").size(), 1u);
    // The old schema creates just users and events, so each of these tables has to come from the
    // upgrade.
    for (const char* table : {"sessions", "follows", "gift_combos", "receiver_settings",
                              "live_profiles"})
      EXPECT_TRUE(c.query_one("SELECT name FROM sqlite_master WHERE name = ?", {table})) << table;
  });
}

TEST(DataFolder, ChoiceFollowsTheEnvironment) {
  const std::filesystem::path root = "/opt/fragtide/resources";
  // Builds a lookup over a fixed set of variables in place of the process environment. The map is
  // captured by value, so the lookup stays valid after env_of returns, and an absent name gives
  // nullopt while an empty one gives an empty text.
  auto env_of = [](std::map<std::string, std::string> vars) -> service::EnvLookup {
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  using service::choose_data_folder;
  EXPECT_EQ(choose_data_folder(env_of({}), root), root / "data");
  // A variable that is set but empty counts as not set and falls back to the folder under root.
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DATA_DIR", ""}}), root), root / "data");
  // A leading ~ is replaced by HOME: ~/fd with /home/u becomes /home/u/fd.
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DATA_DIR", "~/fd"}, {"HOME", "/home/u"}}), root),
            "/home/u/fd");
  // The word true does not switch desktop mode on, whereas 1 in the next check does.
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DESKTOP", "true"}}), root), root / "data");
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DESKTOP", "1"}, {"LOCALAPPDATA", "/l"}}), root),
            "/l/FRAGTIDE/data");
  // With LOCALAPPDATA empty, desktop mode falls back to .local/share below HOME.
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DESKTOP", "1"}, {"LOCALAPPDATA", ""},
                                       {"HOME", "/home/u"}}), root),
            "/home/u/.local/share/FRAGTIDE/data");

  TempFolder folder;
  std::filesystem::create_directories(folder.path() / "real");
  std::filesystem::create_symlink(folder.path() / "real", folder.path() / "link");
  // The link is resolved to its target. The expected side is made canonical too, since the
  // temporary folder may itself lie behind a link.
  EXPECT_EQ(choose_data_folder(env_of({{"FRAGTIDE_DATA_DIR", (folder.path() / "link").string()}}),
                               root),
            std::filesystem::canonical(folder.path() / "real"));
}

}  // namespace
}  // namespace fragtide::testing
