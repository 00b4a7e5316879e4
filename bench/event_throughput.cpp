// Events per second through process_event in strict mode (a like/gift/follow mix for one
// creator), next to a bare SQLite loop running the same statements in the same run.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "db/database.hpp"
#include "service/events.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"

using namespace fragtide;
using Clock = std::chrono::steady_clock;

namespace {

std::filesystem::path fresh_database(const std::string& name) {
  auto folder = std::filesystem::temp_directory_path() / ("fragtide-bench-" + name);
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder / "fragtide.sqlite3";
}

void add_creator(db::Database& database) {
  service::init_db(database);
  service::migrate(database);
  database.hold_open();
  database.unit([](db::Connection& c) {
    c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
           "VALUES ('bench@example.com', 'Bench', 'x:y', 'key', ?, ?)",
           {dump(service::default_rules()), now()});
  });
}

// The i-th event of a realistic mix: mostly likes, some gifts (streak messages), a few follows.
std::pair<std::string, Json> mixed_event(int i) {
  const std::string id = "m" + std::to_string(i);
  switch (i % 10) {
    case 0: case 1:
      return {"gift", Json{{"msgId", id}, {"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1},
                           {"repeatCount", 1 + i % 7}, {"groupId", "g" + std::to_string(i / 7)},
                           {"user", {{"uniqueId", "viewer" + std::to_string(i % 50)}}}}};
    case 2:
      return {"follow", Json{{"msgId", id}, {"user", {{"uniqueId", "fan" + std::to_string(i)}, {"userId", i}}}}};
    default:
      return {"like", Json{{"msgId", id}, {"likeCount", 1 + i % 15},
                           {"user", {{"uniqueId", "viewer" + std::to_string(i % 50)}}}}};
  }
}

// The i-th event of a stream in which every event is applied: each like message passes the step.
std::pair<std::string, Json> applied_like(int i) {
  return {"like", Json{{"msgId", "m" + std::to_string(i)}, {"likeCount", 100}}};
}

double service_rate(int n, std::pair<std::string, Json> (*make)(int), const char* name) {
  db::Database database(fresh_database("service"));
  add_creator(database);
  std::recursive_timed_mutex lock;
  service::Seams seams;
  service::ChangeFeed changes;
  service::ServiceCore core{database, lock, seams, changes};
  int applied = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto [kind, payload] = make(i);
    applied += service::process_event(core, 1, kind, payload, true, "tikfinity")["applied"].get<bool>();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  process_event, %s: %d events, %d applied\n", name, n, applied);
  return n / seconds;
}

// The statements an applied event runs, without any of the decision logic around them.
double bare_rate(int n) {
  db::Database database(fresh_database("bare"));
  add_creator(database);
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string id = "like:m" + std::to_string(i);
    database.unit(1.0, [&](db::Connection& c) {
      auto user = c.query_one("SELECT * FROM users WHERE id = ?", {1});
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
    });
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  bare_rate(n / 10);  // warm-up: file system caches, allocator
  const double bare = bare_rate(n);
  const double applied = service_rate(n, applied_like, "every event applied");
  const double mix = service_rate(n, mixed_event, "like/gift/follow mix");
  std::printf("events/s  process_event, realistic strict mix: %.0f\n", mix);
  std::printf("events/s  process_event, every event applied: %.0f\n", applied);
  std::printf("events/s  bare SQLite loop, the statements of an applied event: %.0f\n", bare);
  std::printf("ratio     process_event (every event applied) / bare: %.2f\n", applied / bare);
  return 0;
}
