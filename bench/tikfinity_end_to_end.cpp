// End-to-end intake of relay frames: a fake TikFinity relay sends a burst of distinct gift and
// like frames as fast as it can to a real in-process service; every frame goes through the
// receiver, the selection gate and event processing into the store. Prints the frames per second
// applied end to end and checks that the target moved by exactly the expected amount.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/fake_relay.hpp"
#include "bare_loop.hpp"
#include "local_service.hpp"
#include "stream/stream_service.hpp"
#include "support/test_client.hpp"
#include "web/server.hpp"

using namespace fragtide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  fakes::FakeRelay relay;
  bench::LocalService local("relay", [&](service::ServiceOptions& options) {
    options.tikfinity.url = relay.url();
  });
  auto& service = *local.service;
  const auto port = local.port;

  testing::TestClient owner(port);
  owner.post("/api/auth/register",
             Json{{"email", "bench@example.com"}, {"password", "password123"}, {"name", "Bench"}});
  // Under the default rules every Rose and every 100 likes raise the target by one.
  if (!relay.wait_accepted(1, 10s)) {
    std::fprintf(stderr, "the receiver did not connect\n");
    return 1;
  }
  const auto before = owner.get("/api/me").json()["target"].get<std::int64_t>();

  std::vector<std::string> frames;
  frames.reserve(total);
  for (int i = 0; i < total; ++i) {
    const std::string id = "b" + std::to_string(i);
    frames.push_back(i % 2 ? dump(Json{{"event", "gift"},
                                       {"data", {{"msgId", id}, {"giftName", "Rose"}, {"giftType", 2},
                                                 {"repeatCount", 1}, {"user", {{"uniqueId", "v" + std::to_string(i)}}}}}})
                           : dump(Json{{"event", "like"}, {"data", {{"msgId", id}, {"likeCount", 100}}}}));
  }
  const auto start = Clock::now();
  relay.send_all(frames);
  Json status;
  for (;;) {
    status = service.receivers().tikfinity().snapshot();
    if (status["applied"].get<std::int64_t>() + status["rejected"].get<std::int64_t>() >= total) break;
    if (Clock::now() - start > 120s) break;
    std::this_thread::sleep_for(2ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = owner.get("/api/me").json()["target"].get<std::int64_t>();
  std::printf("relay burst end to end: %d frames in %.2f s = %.0f frames/s; received %s applied %s rejected %s\n",
              total, seconds, total / seconds, status["received"].dump().c_str(),
              status["applied"].dump().c_str(), status["rejected"].dump().c_str());
  bench::bare_rate(total / 10, bench::BareConnection::kept);  // warm-up
  const double bare = bench::bare_rate(total, bench::BareConnection::kept);
  std::printf("bare SQLite loop on one kept connection (same run): %.0f events/s; "
              "ratio relay end to end / bare: %.2f\n", bare, total / seconds / bare);
  std::printf("target moved by %lld (expected %d): %s\n", static_cast<long long>(after - before), total,
              after - before == total ? "exact" : "MISMATCH");
  return after - before == total ? 0 : 1;
}
