// The gift gallery's figures over a real in-process service: the public state carrying a gallery
// view of 40 cards, fetched as an overlay page fetches it (requests per second, next to
// /api/health through the same client as the yardstick), and the time from a gallery save to the
// new view arriving at each of 100 open public streams (p50, p99).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "local_service.hpp"
#include "support/test_client.hpp"

using namespace fragtide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Requests per second of GET `path` from `threads` clients for `seconds`.
double rate(std::uint16_t port, const std::string& path, int threads, double seconds) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    // Each worker has a client of its own, so the threads share only the counter and the stop
    // flag. The captured references stay valid because all workers are joined before the function
    // returns.
    workers.emplace_back([&] {
      testing::TestClient client(port);
      while (!stop) {
        // Only 200 answers count, so failing requests lower the rate instead of raising it.
        if (client.get(path).status == 200) ++done;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // The clock is read after the joins: requests still running when stop was set are counted, so
  // their time has to be counted too.
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int overlays = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 30;
  bench::LocalService local("gallery");
  const auto port = local.port;

  testing::TestClient owner(port);
  owner.post("/api/auth/register", Json{{"email", "bench@example.com"}, {"password", "password123"}, {"name", "Bench"}});
  owner.origin = "http://127.0.0.1:" + std::to_string(port);
  Json gifts = Json::array();
  Json cards = Json::object();
  for (int i = 0; i < 40; ++i) {
    const std::string id = "g" + std::to_string(i);
    gifts.push_back({{"id", id}, {"name", "Gift " + std::to_string(i)}, {"gift_id", std::to_string(1000 + i)},
                     {"action", i % 2 ? "kills_plus" : "target_plus"}, {"amount", 1 + i % 5}});
    // Cards are keyed by the ids of the gifts saved in the rules. Their order runs against the
    // list: g0 gets 40 and g39 gets 1.
    cards[id] = {{"label", "ラベル" + std::to_string(i)}, {"order", 40 - i}, {"category", "special"}};
  }
  auto r = owner.post("/api/rules", Json{{"like", {{"action", "target_plus"}}}, {"follow", {{"action", "target_minus"}}},
                                         {"gifts", gifts}});
  if (r.status != 200) {
    std::fprintf(stderr, "rules refused: %s\n", r.body.c_str());
    return 1;
  }
  // Kept modifiable, because each later round changes only the theme and posts the whole object
  // again.
  Json gallery = {{"theme", "cyber"}, {"size", 100}, {"columns", 8}, {"cards", cards}};
  r = owner.post("/api/gallery", gallery);
  if (r.status != 200) {
    std::fprintf(stderr, "gallery refused: %s\n", r.body.c_str());
    return 1;
  }
  const std::string key = r.json()["overlay_key"];
  const auto view = owner.get("/api/public/" + key).json()["gallery"];
  std::printf("public state with a gallery of %zu cards: %zu bytes\n", view["cards"].size(),
              owner.get("/api/public/" + key).body.size());

  // The two paths are measured one after the other with the same number of clients, so they do not
  // compete. A ratio of 0.5 would mean the public state is served at half the rate of the health
  // answer.
  const double health = rate(port, "/api/health", 4, 3.0);
  const double state = rate(port, "/api/public/" + key, 4, 3.0);
  std::printf("GET /api/public/{key} with 40 cards: %.0f requests/s; /api/health: %.0f requests/s; ratio %.2f "
              "(4 clients, a new connection per request)\n", state, health, state / health);

  // Opened only after the request rates are taken, so that the open streams put no load on those
  // figures.
  std::vector<std::unique_ptr<testing::TestWebSocket>> sockets;
  for (int i = 0; i < overlays; ++i) {
    sockets.push_back(testing::TestWebSocket::connect(port, "/api/live/" + key));
    sockets.back()->read(2s);  // the first snapshot
  }
  // Neighbouring rounds always differ in theme, also at the wrap from minimal to cute, and round 0
  // differs from the cyber theme saved above. A snapshot from just before a save therefore cannot
  // pass for its result.
  const char* themes[] = {"cute", "fps", "cyber", "minimal"};
  std::vector<double> latencies;
  std::mutex mutex;
  int missed = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string theme = themes[round % 4];
    gallery["theme"] = theme;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // A plain variable shared with the readers: it is written before go is set and read only after
    // go is seen, which orders the two accesses.
    Clock::time_point sent;
    std::vector<std::thread> readers;
    for (auto& socket : sockets) {
      readers.emplace_back([&, s = socket.get()] {
        ++ready;
        // Reads until the snapshot with this round's theme arrives.
        std::optional<Clock::time_point> arrived;
        // The deadline is tested only between reads, and each read may wait 5 s itself. A reader
        // that gets another snapshot after 4.9 s can thus go on until about 9.9 s.
        const auto deadline = Clock::now() + 5s;
        while (!arrived && Clock::now() < deadline) {
          auto message = s->read(5s);
          if (!message) break;
          auto snapshot = parse_json(*message);
          // The time is taken after the JSON parse, so a latency includes this client's own
          // parsing and thread scheduling.
          if (snapshot && (*snapshot)["gallery"]["theme"] == theme) arrived = Clock::now();
        }
        while (!go) std::this_thread::yield();
        // Guards both latencies and missed, which the readers of all streams update.
        std::lock_guard lock(mutex);
        if (arrived) latencies.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(*arrived - sent).count()));
        else ++missed;
      });
    }
    while (ready < overlays) std::this_thread::yield();
    // ready shows only that the threads have started; the pause gives them time to be waiting in
    // read before the save.
    std::this_thread::sleep_for(20ms);
    sent = Clock::now();
    go = true;
    // A refused save does not end the run: the readers wait out their time and the round shows up
    // as missed deliveries.
    if (owner.post("/api/gallery", gallery).status != 200) std::fprintf(stderr, "save refused\n");
    for (auto& t : readers) t.join();
  }
  std::sort(latencies.begin(), latencies.end());
  // Takes the element at the truncated position of the sorted list. With 100 streams and 30 saves
  // all delivered, there are 3000 values: p50 is index 1499 (from 1499.5) and p99 is index 2969
  // (from 2969.01).
  auto pct = [&](double p) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  std::printf("gallery save to redraw data on %d public streams x %d saves (%zu deliveries, %d missed): "
              "p50 %.2f ms, p99 %.2f ms\n", overlays, rounds, latencies.size(), missed, pct(0.50), pct(0.99));
  sockets.clear();
  return 0;
}
