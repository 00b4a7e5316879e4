/*
 * Creates the main database's tables and brings older databases up to the current columns. init_db
 * runs the schema script and then the receipts backfill on a connection of its own; migrate adds
 * the columns and the table that the script does not give an existing database. migrate alters
 * users and events, so both must exist before it runs. A column added later belongs in both
 * places: CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
 */
#include "service/schema.hpp"

#include <string>

namespace fragtide::service {
namespace {

// Column order matters: several statements insert rows by position.
constexpr const char* kSchema = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT UNIQUE NOT NULL,
  name TEXT NOT NULL,
  passhash TEXT NOT NULL,
  overlay_key TEXT UNIQUE NOT NULL,
  game TEXT NOT NULL DEFAULT 'APEX',
  base_target INTEGER NOT NULL DEFAULT 30,
  kills INTEGER NOT NULL DEFAULT 0,
  target INTEGER NOT NULL DEFAULT 30,
  game_kills INTEGER NOT NULL DEFAULT 0,
  matches INTEGER NOT NULL DEFAULT 0,
  likes INTEGER NOT NULL DEFAULT 0,
  stream_no INTEGER NOT NULL DEFAULT 1,
  theme TEXT NOT NULL DEFAULT 'cyan',
  rules TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 1,
  last_event TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  gallery_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  stream_no INTEGER NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  field TEXT,
  delta INTEGER NOT NULL DEFAULT 0,
  external_id TEXT,
  created_at TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'legacy',
  gift_key TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX IF NOT EXISTS events_unique
  ON events(user_id, stream_no, external_id) WHERE external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS events_recent ON events(user_id, id DESC);
CREATE TABLE IF NOT EXISTS follows (
  user_id INTEGER NOT NULL,
  stream_no INTEGER NOT NULL,
  viewer_id TEXT NOT NULL,
  PRIMARY KEY (user_id, stream_no, viewer_id)
);
CREATE TABLE IF NOT EXISTS gift_combos (
  user_id INTEGER NOT NULL,
  stream_no INTEGER NOT NULL,
  combo_key TEXT NOT NULL,
  counted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, stream_no, combo_key)
);
CREATE TABLE IF NOT EXISTS event_receipts (
  user_id INTEGER NOT NULL,
  stream_no INTEGER NOT NULL,
  external_id TEXT NOT NULL,
  PRIMARY KEY (user_id, stream_no, external_id)
);
CREATE TABLE IF NOT EXISTS receiver_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  user_id INTEGER NOT NULL REFERENCES users(id),
  enabled INTEGER NOT NULL DEFAULT 1,
  generation INTEGER NOT NULL DEFAULT 1
);
)sql";

// The receipts table came later than the event log: events logged before it get their receipts
// here, so a repeat of such an event is still refused as a duplicate.
constexpr const char* kBackfill = R"sql(
INSERT OR IGNORE INTO event_receipts (user_id, stream_no, external_id)
  SELECT user_id, stream_no, external_id FROM events WHERE external_id IS NOT NULL;
)sql";

// user_id is the key, so a creator has at most one profile. The reference has no ON DELETE action:
// where foreign keys are enforced, a users row cannot be deleted while its profile remains.
constexpr const char* kLiveProfiles = R"sql(
CREATE TABLE IF NOT EXISTS live_profiles (
  user_id INTEGER PRIMARY KEY REFERENCES users(id),
  provider TEXT NOT NULL DEFAULT 'tikfinity',
  unique_id TEXT NOT NULL DEFAULT ''
)
)sql";

bool has_column(db::Connection& c, const std::string& table, const std::string& column) {
  // Table and column names here are fixed identifiers of this file, never outside input.
  for (const auto& row : c.query("PRAGMA table_info(" + table + ")"))
    if (row["name"] == column) return true;
  return false;
}

}  // namespace

void init_db(const db::Database& database) {
  db::Connection c(database.file(), 15.0);
  // SQLite refuses to switch into WAL inside a transaction, so this script must run with none
  // open.
  c.script(kSchema);
  // Needs the events and event_receipts tables from the script above. OR IGNORE skips receipts
  // whose key is already stored, which lets the backfill run again.
  c.script(kBackfill);
}

void migrate(const db::Database& database) {
  database.unit([](db::Connection& c) {
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, hence
    // the lookup before each one. A NOT NULL column can only be added with a non-null default,
    // which existing rows then take.
    if (!has_column(c, "users", "gallery_json"))
      c.exec("ALTER TABLE users ADD COLUMN gallery_json TEXT NOT NULL DEFAULT '{}'");
    // ADD COLUMN appends, so source must come before gift_key to match the order in kSchema;
    // swapping them would break inserts by position on migrated databases.
    if (!has_column(c, "events", "source"))
      c.exec("ALTER TABLE events ADD COLUMN source TEXT NOT NULL DEFAULT 'legacy'");
    if (!has_column(c, "events", "gift_key"))
      c.exec("ALTER TABLE events ADD COLUMN gift_key TEXT NOT NULL DEFAULT ''");
    c.exec(kLiveProfiles);
  });
}

}  // namespace fragtide::service
