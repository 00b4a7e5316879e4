// Events per second through process_event with the gift notices on, next to the same stream with
// no notice queue installed, in the same run, for two streams: the realistic like/gift/follow mix
// of the event benchmark, and a stream of gifts only. Events come one every 0.3 s of the queue's
// clock from 50 viewers in streak messages, so a viewer's gift merges into the notice of their
// streak's previous message and starts a new notice when they come back; the queue prunes once it
// holds 500.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <time.h>

#include "bare_loop.hpp"
#include "common/json.hpp"
#include "notices/game_notifications.hpp"
#include "notices/notice_registry.hpp"
#include "receivers/relay_event.hpp"
#include "service/events.hpp"

using namespace fragtide;
using Clock = std::chrono::steady_clock;

namespace {

// The catalog as event processing reads it: one known gift with its picture and price.
struct OneGiftCatalog final : service::GiftCatalogView {
  std::optional<Json> find(const std::string& gift_id) override {
    if (gift_id != "5655") return std::nullopt;
    return Json{{"id", "5655"}, {"name", "Rose"}, {"diamond_count", 1},
                {"preview_url", "/gift-image/" + std::string(64, 'a')}};
  }
};

// The queue's clock: moved by the loop, one step per event.
struct StepClock final : TimeSource {
  double now = 1'700'000'000.0;
  double wall_seconds() const override { return now; }
  double steady_seconds() const override { return now; }
};

std::pair<std::string, Json> gift_event(int i) {
  return {"gift", Json{{"msgId", "m" + std::to_string(i)}, {"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1},
                       {"repeatCount", 1 + i % 7}, {"groupId", "g" + std::to_string(i / 7)},
                       {"user", {{"uniqueId", "viewer" + std::to_string(i % 50)}}}}};
}

// Mostly likes, two gifts in ten, a few follows (as the event benchmark).
std::pair<std::string, Json> mixed_event(int i) {
  const std::string id = "m" + std::to_string(i);
  switch (i % 10) {
    case 0: case 1:
      return gift_event(i);
    case 2:
      return {"follow", Json{{"msgId", id}, {"user", {{"uniqueId", "fan" + std::to_string(i)}, {"userId", i}}}}};
    default:
      return {"like", Json{{"msgId", id}, {"likeCount", 1 + i % 15},
                           {"user", {{"uniqueId", "viewer" + std::to_string(i % 50)}}}}};
  }
}

using Make = std::pair<std::string, Json> (*)(int);

// CPU seconds of this thread (user and system): the machine is shared, and another process's load
// stretches wall time but not the work done here.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Rate {
  double wall = 0;  // events per wall second
  double cpu = 0;   // events per CPU second of this thread
};

Rate rate(int n, Make make, bool notices_on, std::int64_t& notices_stored) {
  db::Database database(bench::fresh_database(notices_on ? "notices-on" : "notices-off"));
  bench::add_creator(database);
  std::recursive_timed_mutex lock;
  service::Seams seams;
  service::ChangeFeed changes;
  OneGiftCatalog catalog;
  seams.install_catalog(catalog);
  StepClock clock;
  notices::NoticeRegistry registry(database, clock);
  if (notices_on) {
    database.unit([](db::Connection& c) {
      notices::init(c);
      Json s = notices::defaults();
      s["enabled"] = true;
      notices::save(c, 1, s);
    });
    seams.install_notices(registry);
  }
  service::ServiceCore core{database, lock, seams, changes};
  const auto start = Clock::now();
  const double cpu_start = thread_cpu_seconds();
  for (int i = 0; i < n; ++i) {
    auto [kind, payload] = make(i);
    clock.now += 0.3;
    std::lock_guard held(lock);
    service::process_event(core, 1, *receivers::read_relay_event(kind, payload), true, "tikfinity");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = thread_cpu_seconds() - cpu_start;
  notices_stored = notices_on ? database.unit([](db::Connection& c) {
    return c.query_one("SELECT COUNT(*) AS n FROM game_notices")->at("n").get<std::int64_t>();
  }) : 0;
  return {n / seconds, n / cpu};
}

// Alternating rounds, best of each, so that a slow moment of the machine hits both alike.
void compare(const char* name, int n, int rounds, Make make) {
  std::int64_t stored = 0;
  Rate off, on;
  for (int r = 0; r < rounds; ++r) {
    const Rate a = rate(n, make, false, stored);
    const Rate b = rate(n, make, true, stored);
    off = {std::max(off.wall, a.wall), std::max(off.cpu, a.cpu)};
    on = {std::max(on.wall, b.wall), std::max(on.cpu, b.cpu)};
  }
  std::printf("events/s  process_event, %s, notices off: %.0f (%.0f per CPU second)\n", name, off.wall, off.cpu);
  std::printf("events/s  process_event, %s, notices on: %.0f (%.0f per CPU second; %lld notices kept)\n", name,
              on.wall, on.cpu, static_cast<long long>(stored));
  std::printf("ratio     notices on / off, %s: %.2f wall, %.2f CPU\n", name, on.wall / off.wall, on.cpu / off.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::int64_t stored = 0;
  rate(n / 10, gift_event, true, stored);  // warm-up: file system caches, allocator
  compare("realistic mix", n, rounds, mixed_event);
  compare("gifts only", n, rounds, gift_event);
  return 0;
}
