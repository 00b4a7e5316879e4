// The WebSocket client against a real in-process relay: messages in order, and each way a
// connection can fail, with the failure's kind.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_relay.hpp"
#include "net/ws_client.hpp"

namespace fragtide::net {
namespace {

using namespace std::chrono_literals;
using fakes::FakeRelay;

WsOptions fast_options() {
  WsOptions o;
  o.open_timeout = 300ms;
  o.close_timeout = 300ms;
  o.ping_interval = 50ms;
  o.pong_timeout = 150ms;
  return o;
}

// Receives until a failure; returns its kind (or fails the test after `limit`).
WsFailure receive_until_failure(WsConnection& ws, std::chrono::milliseconds limit = 3000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      ws.receive(50ms);
    } catch (const WsError& e) {
      return e.failure();
    }
  }
  ADD_FAILURE() << "connection did not fail";
  return WsFailure::invalid_url;
}

TEST(WsClient, ReceivesFramesInOrderAndSendsNothing) {
  FakeRelay relay;
  auto ws = WsConnection::connect(relay.url(), fast_options());
  ASSERT_TRUE(relay.wait_accepted(1, 2000ms));
  std::vector<std::string> frames;
  for (int i = 0; i < 200; ++i) frames.push_back("frame " + std::to_string(i));
  relay.send_all(frames);  // more than the read-ahead queue holds
  for (const auto& expected : frames) {
    std::optional<std::string> got;
    for (int tries = 0; !got && tries < 100; ++tries) got = ws->receive(50ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
  }
  EXPECT_FALSE(ws->receive(20ms).has_value());  // a timeout is not a failure
  ws->close();
  EXPECT_EQ(relay.frames_from_clients(), 0);
}

TEST(WsClient, OpeningFailuresAreNamed) {
  {
    FakeRelay relay;
    relay.refuse(true);
    try {
      WsConnection::connect(relay.url(), fast_options());
      FAIL() << "connected to a closed port";
    } catch (const WsError& e) {
      EXPECT_EQ(e.type_name(), "ConnectionRefused");
    }
  }
  {
    FakeRelay relay;
    relay.set_mode(FakeRelay::Mode::hang_handshake);
    const auto started = std::chrono::steady_clock::now();
    try {
      WsConnection::connect(relay.url(), fast_options());
      FAIL() << "handshake without an answer succeeded";
    } catch (const WsError& e) {
      EXPECT_EQ(e.failure(), WsFailure::open_timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);  // bounded by the open timeout
  }
  for (const char* url : {"http://127.0.0.1:1/", "not a url", "ws:///nohost"}) {
    try {
      WsConnection::connect(url, fast_options());
      FAIL() << url;
    } catch (const WsError& e) {
      EXPECT_EQ(e.failure(), WsFailure::invalid_url) << url;
    }
  }
  {
    // A TLS client meeting a plain WebSocket server fails in the TLS stage, not later.
    FakeRelay relay;
    try {
      WsConnection::connect("wss://127.0.0.1:" + std::to_string(relay.port()) + "/", fast_options());
      FAIL() << "TLS to a plain server succeeded";
    } catch (const WsError& e) {
      EXPECT_TRUE(e.failure() == WsFailure::tls_failed || e.failure() == WsFailure::open_timeout) << e.what();
    }
  }
}

TEST(WsClient, EndOfConnectionIsNamedByCause) {
  {
    FakeRelay relay;
    auto ws = WsConnection::connect(relay.url(), fast_options());
    ASSERT_TRUE(relay.wait_accepted(1, 2000ms));
    relay.drop();
    EXPECT_EQ(receive_until_failure(*ws), WsFailure::connection_lost);
  }
  {
    FakeRelay relay;
    auto ws = WsConnection::connect(relay.url(), fast_options());
    ASSERT_TRUE(relay.wait_accepted(1, 2000ms));
    relay.close_sessions();
    EXPECT_EQ(receive_until_failure(*ws), WsFailure::closed_by_peer);
    EXPECT_NO_THROW(ws->close());  // closing a closed connection does nothing
  }
  {
    FakeRelay relay;
    WsOptions options = fast_options();
    options.max_message = 1000;
    auto ws = WsConnection::connect(relay.url(), options);
    ASSERT_TRUE(relay.wait_accepted(1, 2000ms));
    relay.send(std::string(1001, 'x'));
    EXPECT_EQ(receive_until_failure(*ws), WsFailure::message_too_big);
  }
  {
    // A relay that never reads never answers pings.
    FakeRelay relay;
    relay.set_mode(FakeRelay::Mode::silent);
    auto ws = WsConnection::connect(relay.url(), fast_options());
    EXPECT_EQ(receive_until_failure(*ws), WsFailure::pong_timeout);
  }
  {
    // A relay that answers pings keeps the connection up well past the pong deadline.
    FakeRelay relay;
    auto ws = WsConnection::connect(relay.url(), fast_options());
    const auto until = std::chrono::steady_clock::now() + 600ms;
    while (std::chrono::steady_clock::now() < until) EXPECT_NO_THROW(ws->receive(50ms));
  }
}

TEST(WsClient, InterruptFromAnotherThreadEndsAWaitingReceive) {
  FakeRelay relay;
  auto ws = WsConnection::connect(relay.url(), fast_options());
  ASSERT_TRUE(relay.wait_accepted(1, 2000ms));
  std::thread other([ws] {
    std::this_thread::sleep_for(50ms);
    ws->interrupt();
  });
  EXPECT_EQ(receive_until_failure(*ws), WsFailure::closed_locally);
  other.join();
  EXPECT_NO_THROW(ws->close());
}

TEST(WsClient, CloseAgainstASilentPeerIsBounded) {
  FakeRelay relay;
  relay.set_mode(FakeRelay::Mode::silent);
  WsOptions options = fast_options();
  options.ping_interval = 10s;  // keep the pong deadline out of this test
  auto ws = WsConnection::connect(relay.url(), options);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(ws->close());  // the unanswered close is given up after the close timeout
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
}

}  // namespace
}  // namespace fragtide::net
