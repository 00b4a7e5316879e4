// The asynchronous WebSocket client on a loop run by the test thread, against the in-process
// relay: the bounded send queue, timeout settings, and a close whose code and reason reach the peer.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_relay.hpp"
#include "net/ws_async_client.hpp"

namespace fragtide::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRelay;

class Loop {
 public:
  std::shared_ptr<WsClient> open(const std::string& url, WsSettings settings) {
    WsCallbacks callbacks;
    callbacks.opened = [this] { opened = true; };
    callbacks.ended = [this](const WsEnd& e) { end = e; };
    return WsClient::open(io, url, std::move(settings), std::move(callbacks));
  }

  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      io.run_one_for(10ms);
    }
    return true;
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
  bool opened = false;
  std::optional<WsEnd> end;
};

WsSettings quiet_settings() {
  WsSettings s;
  s.ping_interval = 0ms;  // pings would keep a silent relay from looking idle
  return s;
}

TEST(WsAsyncClient, SendQueueRefusesFramesPastItsBound) {
  FakeRelay relay;
  Loop loop;
  WsSettings settings = quiet_settings();
  settings.max_send_queue = 3;
  auto client = loop.open(relay.url(), settings);
  EXPECT_FALSE(client->send("too early"));  // not open yet
  ASSERT_TRUE(loop.run_until([&] { return loop.opened; }));
  // Nothing is written until the loop runs, so the queue fills up here.
  EXPECT_TRUE(client->send("1"));
  EXPECT_TRUE(client->send("2"));
  EXPECT_TRUE(client->send("3"));
  EXPECT_FALSE(client->send("4"));
  ASSERT_TRUE(loop.run_until([&] { return relay.frames_from_clients() == 3; }));
  EXPECT_TRUE(client->send("5"));  // written frames make room again
  ASSERT_TRUE(loop.run_until([&] { return relay.frames_from_clients() == 4; }));
  EXPECT_FALSE(loop.end.has_value());
}

TEST(WsAsyncClient, CloseCarriesItsCodeAndReasonToThePeer) {
  FakeRelay relay;
  Loop loop;
  auto client = loop.open(relay.url(), quiet_settings());
  ASSERT_TRUE(loop.run_until([&] { return loop.opened; }));
  client->close(4001, "room closed");
  EXPECT_FALSE(client->send("after close"));
  ASSERT_TRUE(loop.run_until([&] { return loop.end.has_value(); }));
  EXPECT_EQ(loop.end->failure, WsFailure::closed_locally);
  EXPECT_TRUE(loop.end->close_requested);
  EXPECT_TRUE(loop.end->close_error.empty()) << loop.end->close_error;
  EXPECT_TRUE(loop.run_until([&] { return relay.last_close() == "4001 room closed"; })) << relay.last_close();
}

// Each timeout setting ends the connection after its own duration, with its own kind.
TEST(WsAsyncClient, TimeoutSettingsTakeEffect) {
  struct Case {
    const char* name;
    FakeRelay::Mode mode;
    std::function<void(WsSettings&)> set;
    WsFailure failure;
    std::chrono::milliseconds at_least;
  };
  const std::vector<Case> cases = {
      {"opening handshake never answered", FakeRelay::Mode::hang_handshake,
       [](WsSettings& s) { s.open_timeout = 300ms; }, WsFailure::open_timeout, 250ms},
      {"nothing received", FakeRelay::Mode::silent, [](WsSettings& s) { s.idle_timeout = 300ms; },
       WsFailure::idle_timeout, 250ms},
      {"ping not answered", FakeRelay::Mode::silent,
       [](WsSettings& s) {
         s.ping_interval = 100ms;
         s.pong_timeout = 200ms;
       },
       WsFailure::pong_timeout, 250ms},
  };
  for (const auto& c : cases) {
    FakeRelay relay;
    relay.set_mode(c.mode);
    Loop loop;
    WsSettings settings = quiet_settings();
    c.set(settings);
    const auto started = std::chrono::steady_clock::now();
    auto client = loop.open(relay.url(), settings);
    ASSERT_TRUE(loop.run_until([&] { return loop.end.has_value(); })) << c.name;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(loop.end->failure, c.failure) << c.name << ": " << loop.end->detail;
    EXPECT_GE(took, c.at_least) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
}

}  // namespace
}  // namespace fragtide::net
