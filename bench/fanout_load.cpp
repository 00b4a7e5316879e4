// Overlay fan-out under load: N public WebSocket clients of one creator on a running service
// (another process), while events arrive over HTTP at a steady rate. Each event raises the
// creator's revision; a client's latency for an event is the time from sending the event to
// receiving the first snapshot whose revision is at least the event's (a snapshot may carry
// several events when they arrive close together). Also prints the service's CPU time per event
// per 100 clients, read from /proc for the service's process id.
//
// Usage: fanout_load PORT SERVICE_PID [CLIENTS=1000] [EVENTS=200] [RATE=20]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.hpp"
#include "support/test_client.hpp"

using namespace fragtide;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

namespace {

// Service CPU time (user + system) in seconds.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Shared {
  std::mutex mutex;
  std::map<std::int64_t, Clock::time_point> sent;  // revision -> when its event was sent
  std::vector<double> latencies;                   // ms
  std::atomic<int> first_frames{0};
};

// One overlay client: reads frames forever and, for each event revision not yet seen by this
// client, records its latency.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, Shared& shared) : ws_(io), shared_(shared) {}

  void start(std::uint16_t port, const std::string& key) {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws_).connect(endpoint);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/live/" + key);
    read();
  }
  void stop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) return;
      const auto arrived = Clock::now();
      // Only the revision matters here; finding it without a full parse keeps the clients' own
      // cost out of the figures.
      const std::string frame = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      if (const auto at = frame.find("\"revision\":"); at != std::string::npos)
        self->seen(std::strtoll(frame.c_str() + at + 11, nullptr, 10), arrived);
      self->read();
    });
  }
  void seen(std::int64_t revision, Clock::time_point arrived) {
    if (!first_) {
      first_ = true;
      last_ = revision;
      shared_.first_frames++;
      return;
    }
    std::lock_guard lock(shared_.mutex);
    for (auto it = shared_.sent.upper_bound(last_); it != shared_.sent.end() && it->first <= revision; ++it)
      shared_.latencies.push_back(std::chrono::duration<double, std::milli>(arrived - it->second).count());
    last_ = std::max(last_, revision);
  }

  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Shared& shared_;
  bool first_ = false;
  std::int64_t last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fanout_load PORT SERVICE_PID [CLIENTS] [EVENTS] [RATE]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const int clients = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int events = argc > 4 ? std::atoi(argv[4]) : 200;
  const double rate = argc > 5 ? std::atof(argv[5]) : 20;

  testing::TestClient owner(port);
  // A fresh creator per run, so that runs against one service do not meet each other's overlays.
  const std::string email = "fanout" + std::to_string(getpid()) + "@example.com";
  owner.post("/api/auth/register", Json{{"email", email}, {"password", "password123"}, {"name", "Fanout"}});
  const Json me = owner.get("/api/me").json();
  const std::string key = me["overlay_key"];

  asio::io_context io;
  Shared shared;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < clients; ++i) {
    all.push_back(std::make_shared<Client>(io, shared));
    all.back()->start(port, key);
  }
  std::thread reader([&] { io.run(); });
  while (shared.first_frames < clients) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(500ms);

  // Each simulated like moves the creator's kills and raises the revision by exactly one.
  std::int64_t revision = owner.get("/api/me").json()["revision"].get<std::int64_t>();
  const HeaderList origin{{"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  const double cpu_before = cpu_seconds(pid);
  const auto began = Clock::now();
  const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  for (int i = 0; i < events; ++i) {
    std::this_thread::sleep_until(began + i * gap);
    {
      std::lock_guard lock(shared.mutex);
      shared.sent[++revision] = Clock::now();
    }
    const auto answer = owner.post("/api/event", Json{{"event", "gift"}, {"data", {{"giftName", "Rose"}}}}, origin);
    if (answer.status != 200) {
      std::fprintf(stderr, "event %d answered %d\n", i, answer.status);
      return 1;
    }
  }
  const auto deadline = Clock::now() + 5s;
  const std::size_t expected = static_cast<std::size_t>(events) * static_cast<std::size_t>(clients);
  for (;;) {
    {
      std::lock_guard lock(shared.mutex);
      if (shared.latencies.size() >= expected || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const double cpu = cpu_seconds(pid) - cpu_before;
  for (auto& c : all) asio::post(io, [c] { c->stop(); });
  io.stop();
  reader.join();

  std::lock_guard lock(shared.mutex);
  auto& l = shared.latencies;
  std::sort(l.begin(), l.end());
  auto pct = [&](double p) { return l.empty() ? 0.0 : l[static_cast<std::size_t>(p * (l.size() - 1))]; };
  std::printf("fan-out to %d overlay clients, %d events at %.0f/s: %zu of %zu deliveries, "
              "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              clients, events, rate, l.size(), expected, pct(0.5), pct(0.99), l.empty() ? 0.0 : l.back());
  std::printf("service CPU per event per 100 clients: %.3f ms (%.2f s CPU in all)\n",
              cpu * 1000.0 / events / (clients / 100.0), cpu);
  return l.size() == expected ? 0 : 1;
}
