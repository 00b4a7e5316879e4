/*
 * Prepares the admin database when a Store is built, then writes audit rows and lists recent
 * records from it. Construction runs in a fixed order: the folder, the database, the tables, and
 * last the sample rows, whose check reads the meta table the schema step has just made. Audit
 * entries take one path to the table, either inside a unit the caller already has or through a
 * unit opened for that entry. Listings check the table name before any SQL is built.
 */
#include "mirvo_admin/store.hpp"

#include <array>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"

namespace fragtide::mirvo_admin {
namespace {

// The constructor cuts this text at every semicolon, so one may appear only at the end of a
// statement, not in a default value or an SQL comment. IF NOT EXISTS leaves an existing table as
// it is: a column added here does not reach databases created earlier. AUTOINCREMENT keeps the ids
// of deleted audit and error rows from being used again.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS principals (
  subject TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  role TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS admin_sessions (
  token_hash TEXT PRIMARY KEY,
  subject TEXT NOT NULL,
  kind TEXT NOT NULL,
  csrf TEXT NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  actor TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  details TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS errors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source TEXT NOT NULL,
  severity TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS demo_users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  email TEXT NOT NULL,
  status TEXT NOT NULL,
  connected INTEGER NOT NULL,
  sessions INTEGER NOT NULL,
  rules TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS demo_gifts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  gift_id TEXT NOT NULL,
  action TEXT NOT NULL,
  amount INTEGER NOT NULL,
  enabled INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS demo_notices (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS demo_updates (
  id TEXT PRIMARY KEY,
  version TEXT NOT NULL,
  notes TEXT NOT NULL,
  url TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// The only tables rows() reads; the name goes into SQL text, so it must come from this list.
constexpr std::array<std::string_view, 6> kReadable = {"demo_users", "demo_notices", "demo_gifts",
                                                       "demo_updates", "errors", "audit"};

void seed(db::Connection& c) {
  // The rules column holds JSON as text; the three sample users share this one string.
  const std::string rules =
      dump(Json{{"gifts", Json::array({Json{{"name", "サンプルギフト"}, {"action", "target_plus"}, {"amount", 1}}})}});
  struct User {
    int id;
    const char* name;
    const char* email;
    const char* status;
    int connected;
    int sessions;
  };
  // Addresses under a reserved domain that never resolves.
  for (const User& u : {User{1, "デモ配信者 A", "demo-creator-a@example.invalid", "active", 1, 8},
                        User{2, "デモ配信者 B", "demo-creator-b@example.invalid", "active", 0, 3},
                        User{3, "デモ配信者 C", "demo-creator-c@example.invalid", "suspended", 0, 1}}) {
    c.exec("INSERT INTO demo_users (id, name, email, status, connected, sessions, rules) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {u.id, u.name, u.email, u.status, u.connected, u.sessions, rules});
  }
  c.exec("INSERT INTO demo_gifts (id, name, gift_id, action, amount, enabled) VALUES (?, ?, ?, ?, ?, ?)",
         {"sample-rose", "サンプルのバラ", "未照合", "target_plus", 1, 1});
  c.exec("INSERT INTO errors (source, severity, message, created_at) VALUES (?, ?, ?, ?)",
         {"sample", "warning", "【架空の例】TikFinityへの接続が切れました。実機からの収集データではありません。", timestamp()});
  // Must stay in the same unit as the rows above: if an insert fails, the marker is rolled back
  // with them and the next start seeds again.
  c.exec("INSERT INTO meta (key, value) VALUES ('seeded', '1')");
}

}  // namespace

std::string timestamp() { return now(); }

std::string digest(std::string_view value) { return crypto::sha256_hex(value); }

Store::Store(const std::filesystem::path& path)
    : database_([&path] {
        // Runs before database_ is constructed, because SQLite creates a missing file but not its
        // folder. A bare file name has no parent path, so there is nothing to create.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        return path;
      }()) {
  database_.unit(kBusyTimeout, [](db::Connection& c) {
    for (std::string_view rest = kSchema; !rest.empty();) {
      // After the last statement only a newline is left: find returns npos, the blank check skips
      // that piece, and rest becomes empty, which ends the loop.
      const auto end = rest.find(';');
      const std::string_view statement = rest.substr(0, end);
      if (statement.find_first_not_of(" \n") != std::string_view::npos) c.exec(statement);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
  });
  database_.unit(kBusyTimeout, [](db::Connection& c) {
    // Tests the marker, not whether the tables are empty, so sample records deleted later do not
    // come back at the next start.
    if (!c.query_one("SELECT value FROM meta WHERE key = 'seeded'")) seed(c);
  });
  database_.hold_open();
}

void Store::audit(db::Connection& c, std::string_view actor, std::string_view action,
                  std::string_view target, std::string_view details) {
  c.exec("INSERT INTO audit (actor, action, target, details, created_at) VALUES (?, ?, ?, ?, ?)",
         {actor, action, target, details, timestamp()});
}

// Keeps its entry even if other work of the caller is rolled back. Inside a unit that has already
// written, use audit() instead: the second connection would wait for the first one's write lock
// until the busy timeout ends.
void Store::log(std::string_view actor, std::string_view action, std::string_view target,
                std::string_view details) const {
  db([&](db::Connection& c) { audit(c, actor, action, target, details); });
}

std::vector<Json> Store::rows(std::string_view table) const {
  bool known = false;
  for (auto name : kReadable) known = known || name == table;
  if (!known) throw std::logic_error("Unknown table");
  // A table name cannot be a bound parameter, hence the check above. Where id is an INTEGER
  // PRIMARY KEY it is the rowid itself, so the sample users come back as 3, 2, 1; tables with a
  // text id are sorted by SQLite's hidden rowid, not by that id.
  const std::string sql = "SELECT * FROM " + std::string(table) + " ORDER BY rowid DESC LIMIT " +
                          std::to_string(kRowLimit);
  return db([&sql](db::Connection& c) { return c.query(sql); });
}

}  // namespace fragtide::mirvo_admin
