#pragma once
// The yardstick for event processing: a bare SQLite loop that runs exactly the statements one
// applied like runs (creator row, receipt check and insert, counters, log entry, log trim), one
// transaction per event, with none of the decision logic, JSON or locking around them.
#include <chrono>
#include <filesystem>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "db/database.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"

namespace fragtide::bench {

inline std::filesystem::path fresh_database(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("fragtide-bench-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder / "fragtide.sqlite3";
}

inline void add_creator(db::Database& database) {
  service::init_db(database);
  service::migrate(database);
  database.hold_open();
  database.unit([](db::Connection& c) {
    c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
           "VALUES ('bench@example.com', 'Bench', 'x:y', 'key', ?, ?)",
           {dump(service::default_rules()), now()});
  });
}

inline void bare_event(db::Connection& c, int i) {
  const std::string id = "like:m" + std::to_string(i);
  c.query_one("SELECT * FROM users WHERE id = ?", {1});
  c.query_one("SELECT 1 AS seen FROM event_receipts WHERE user_id = ? AND stream_no = ? AND external_id = ?",
              {1, 1, id});
  c.exec("INSERT INTO event_receipts (user_id, stream_no, external_id) VALUES (?, ?, ?)", {1, 1, id});
  c.exec("UPDATE users SET target = ?, likes = ?, revision = revision + 1, last_event = ? WHERE id = ?",
         {31, i, "LIKE COMBO ×1", 1});
  c.exec("INSERT INTO events (user_id, stream_no, kind, label, field, delta, external_id, created_at, "
         "source, gift_key) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {1, 1, "like", "LIKE COMBO ×1", "target", 1, id, now(), "tikfinity", ""});
  c.exec("DELETE FROM events WHERE user_id = ? AND id NOT IN "
         "(SELECT id FROM events WHERE user_id = ? ORDER BY id DESC LIMIT 500)", {1, 1});
}

enum class BareConnection { kept, fresh };

// Events per second of the bare loop: on one connection kept open (its statements stay
// prepared), or on a new connection per event.
inline double bare_rate(int n, BareConnection mode) {
  db::Database database(fresh_database(mode == BareConnection::kept ? "bare-kept" : "bare-fresh"));
  add_creator(database);
  const auto start = std::chrono::steady_clock::now();
  if (mode == BareConnection::kept) {
    db::Connection c(database.file(), 1.0);
    for (int i = 0; i < n; ++i) db::detail::run_unit(c, [&](db::Connection& k) { bare_event(k, i); });
  } else {
    for (int i = 0; i < n; ++i) {
      db::Connection c(database.file(), 1.0);
      db::detail::run_unit(c, [&](db::Connection& k) { bare_event(k, i); });
    }
  }
  return n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace fragtide::bench
