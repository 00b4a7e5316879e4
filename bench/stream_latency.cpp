// Latency from process_event returning to the new snapshot arriving at each of 100 open public
// WebSocket clients (p50, p99), over a real in-process service on a loopback port.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "local_service.hpp"
#include "receivers/relay_event.hpp"
#include "service/events.hpp"
#include "stream/stream_service.hpp"
#include "support/test_client.hpp"
#include "web/server.hpp"

using namespace fragtide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
  bench::LocalService local("latency");
  auto& service = *local.service;
  const auto port = local.port;

  testing::TestClient owner(port);
  owner.post("/api/auth/register", Json{{"email", "bench@example.com"}, {"password", "password123"}, {"name", "Bench"}});
  const std::string key = owner.get("/api/me").json()["overlay_key"];

  std::vector<std::unique_ptr<testing::TestWebSocket>> sockets;
  for (int i = 0; i < clients; ++i) {
    sockets.push_back(testing::TestWebSocket::connect(port, "/api/live/" + key));
    sockets.back()->read(2s);  // the first snapshot
  }

  std::vector<double> latencies;
  std::mutex mutex;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<int> ready{0};
    Clock::time_point sent;
    std::atomic<bool> go{false};
    std::vector<std::thread> readers;
    for (auto& socket : sockets) {
      readers.emplace_back([&, s = socket.get()] {
        ready++;
        auto message = s->read(5s);
        auto arrived = Clock::now();
        while (!go) std::this_thread::yield();
        if (message) {
          std::lock_guard lock(mutex);
          // A snapshot may even arrive before process_event has returned (the change feed wakes
          // the streams at commit); that counts as zero.
          latencies.push_back(std::max(0.0, std::chrono::duration<double, std::milli>(arrived - sent).count()));
        }
      });
    }
    while (ready < clients) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    Json like{{"msgId", "r" + std::to_string(round)}, {"likeCount", 100}};
    service::process_event(service.core(), 1, *receivers::read_relay_event("like", like), true, "tikfinity");
    sent = Clock::now();
    go = true;
    for (auto& t : readers) t.join();
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  std::printf("stream latency over %d clients x %d events (%zu deliveries): p50 %.2f ms, p99 %.2f ms\n",
              clients, rounds, latencies.size(), pct(0.50), pct(0.99));
  sockets.clear();
  return 0;
}
