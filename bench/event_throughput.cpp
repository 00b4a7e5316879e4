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
#include "receivers/relay_event.hpp"
#include "service/events.hpp"
#include "service/rules.hpp"
#include "service/schema.hpp"
#include "bare_loop.hpp"

using namespace fragtide;
using Clock = std::chrono::steady_clock;

namespace {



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
  db::Database database(bench::fresh_database("service"));
  bench::add_creator(database);
  std::recursive_timed_mutex lock;
  service::Seams seams;
  service::ChangeFeed changes;
  service::ServiceCore core{database, lock, seams, changes};
  int applied = 0;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto [kind, payload] = make(i);
    applied += service::process_event(core, 1, *receivers::read_relay_event(kind, payload), true, "tikfinity")["applied"].get<bool>();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  process_event, %s: %d events, %d applied\n", name, n, applied);
  return n / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  bench::bare_rate(n / 10, bench::BareConnection::kept);  // warm-up: file system caches, allocator
  const double kept = bench::bare_rate(n, bench::BareConnection::kept);
  const double fresh = bench::bare_rate(n, bench::BareConnection::fresh);
  const double applied = service_rate(n, applied_like, "every event applied");
  const double mix = service_rate(n, mixed_event, "like/gift/follow mix");
  std::printf("events/s  process_event, realistic strict mix: %.0f\n", mix);
  std::printf("events/s  process_event, every event applied: %.0f\n", applied);
  std::printf("events/s  bare SQLite loop on one kept connection, the statements of an applied event: %.0f\n", kept);
  std::printf("events/s  bare SQLite loop, a new connection per event: %.0f\n", fresh);
  std::printf("ratio     process_event (every event applied) / bare on a kept connection: %.2f\n", applied / kept);
  return 0;
}
