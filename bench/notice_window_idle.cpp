// CPU use of the gift notice window with nothing to show: notices on for the followed creator,
// none queued, so every 150 ms poll runs the real notice query against a real store and finds
// nothing to draw. Needs an X server (scripts/bench runs it under Xvfb).
// Usage: notice_window_idle [SECONDS]
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "db/database.hpp"
#include "desktop/notice_window/game_notice_window.hpp"
#include "notices/game_notifications.hpp"
#include "notices/notice_registry.hpp"
#include "support/temp_dir.hpp"

using namespace fragtide;

namespace {
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testing::TempDir dir;
  db::Database database(dir.path() / "fragtide.sqlite3");
  database.hold_open();
  Json settings = notices::defaults();
  settings["enabled"] = true;
  database.unit([&](db::Connection& c) {
    notices::init(c);
    notices::save(c, 1, settings);
  });
  notices::NoticeRegistry registry(database);
  registry.set_owner(1);

  desktop::GameNoticeWindow window([&](double since) { return registry.snapshot(since); },
                                   dir.path() / "tiktok_catalog",
                                   std::filesystem::path(FRAGTIDE_BENCH_RESOURCES) / "assets/MIRVO_STREAM_mascot.png");
  window.start();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the window is built and polling
  if (!window.status().running) {
    std::fprintf(stderr, "notice window not running: %s\n", window.status().error.c_str());
    return 1;
  }
  const auto before = window.activity();
  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = process_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto after = window.activity();
  window.stop();
  std::printf("idle notice window over %.1f s: %.2f %% of one core (%llu polls, %llu redraws, %llu paints)\n",
              wall, 100.0 * cpu / wall, static_cast<unsigned long long>(after.ticks - before.ticks),
              static_cast<unsigned long long>(after.redraws - before.redraws),
              static_cast<unsigned long long>(after.paints - before.paints));
  return 0;
}
