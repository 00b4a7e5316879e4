// The TikTok LIVE push path: first the decoding alone (gzip frames of ten room messages, as TikTok
// batches them), then end to end: an in-process TikTok LIVE peer pushes a burst of distinct gift
// and like messages over TLS to a real service, whose direct receiver decodes them, applies each
// through event processing and stores it. Prints messages per second for both and checks that
// the target moved by exactly the number of messages.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/fake_tiktok.hpp"
#include "local_service.hpp"
#include "receivers/webcast/wire_codec.hpp"
#include "stream/stream_service.hpp"
#include "support/test_client.hpp"

using namespace fragtide;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using fakes::FakeTikTok;

namespace {

constexpr int kBatch = 10;

// Distinct messages: odd ones a non-streak Rose, even ones 100 likes; each moves the target by 1
// under the default rules.
std::vector<webcast::wire::MessageEnvelope> batch(int first) {
  std::vector<webcast::wire::MessageEnvelope> messages;
  for (int i = first; i < first + kBatch; ++i) {
    messages.push_back(i % 2 ? FakeTikTok::gift(1000 + i, 5000 + i, 5655, 1, 0, 0, 2)
                             : FakeTikTok::like(1000 + i, 5000 + i, 100, i));
  }
  return messages;
}

void decode_only(int total) {
  std::vector<std::string> frames;
  for (int i = 0; i < total; i += kBatch) {
    webcast::wire::FetchResult result;
    for (auto& m : batch(i)) *result.add_messages() = m;
    webcast::wire::PushFrame frame;
    frame.set_payload_type("msg");
    frame.set_payload(fakes::gzip(result.SerializeAsString()));
    frames.push_back(frame.SerializeAsString());
  }
  std::size_t decoded = 0;
  const auto start = Clock::now();
  for (int round = 0; round < 20; ++round) {
    for (const auto& bytes : frames) {
      decoded += webcast::decode_messages(webcast::decode_frame(bytes, 1 << 20).result).messages.size();
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("push frame decoding (gzip, %d messages a frame): %.0f messages/s on one thread\n", kBatch,
              decoded / seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) / kBatch * kBatch : 10000;
  decode_only(total);

  FakeTikTok tiktok;
  tiktok.add_user("bench", 7001);
  bench::LocalService local("webcast", [&](service::ServiceOptions& options) {
    options.env = tiktok.environment(options.env);
  });
  auto& service = *local.service;
  testing::TestClient owner(local.port);
  owner.post("/api/auth/register", Json{{"email", "bench@example.com"}, {"password", "password123"}, {"name", "Bench"}});
  owner.post("/api/live-config", Json{{"provider", "tiktoklive"}, {"unique_id", "bench"}});
  owner.post("/api/connection/connect", Json::object());
  if (!tiktok.wait_client_frame([](const auto& f) { return f.payload_type() == "im_enter_room"; }, 10s)) {
    std::fprintf(stderr, "the direct receiver did not enter the room\n");
    return 1;
  }
  const auto before = owner.get("/api/me").json()["target"].get<std::int64_t>();

  const auto start = Clock::now();
  for (int i = 0; i < total; i += kBatch) tiktok.push_messages(batch(i), true, true, 1 + i, "{\"seq\":1}");
  Json status;
  for (;;) {
    status = service.receivers().direct().snapshot();
    if (status["applied"].get<std::int64_t>() + status["rejected"].get<std::int64_t>() >= total) break;
    if (Clock::now() - start > 180s) break;
    std::this_thread::sleep_for(2ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = owner.get("/api/me").json()["target"].get<std::int64_t>();
  std::printf("TikTok LIVE push end to end: %d messages in %.2f s = %.0f messages/s; received %s applied %s rejected %s\n",
              total, seconds, total / seconds, status["received"].dump().c_str(), status["applied"].dump().c_str(),
              status["rejected"].dump().c_str());
  std::printf("target moved by %lld (expected %d): %s\n", static_cast<long long>(after - before), total,
              after - before == total ? "exact" : "MISMATCH");
  return after - before == total ? 0 : 1;
}
