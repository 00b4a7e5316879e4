// WebSocket endpoints over real sockets: refusal, waiting, waking, the pool hop, shutdown.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "server_fixture.hpp"
#include "support/test_client.hpp"

namespace fragtide::web {
namespace {

using fragtide::testing::TestClient;
using fragtide::testing::TestWebSocket;
using fragtide::testing::WsRefused;
using namespace std::chrono_literals;

// The buffer holds the 15 characters and the closing zero that Linux allows for a thread name.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Reads until `expected` arrives, skipping other messages; false when it never does.
bool read_until(TestWebSocket& ws, const std::string& expected) {
  // The deadline covers the whole search, while each read waits at most 200 ms. An empty read can
  // mean a quiet moment or a closed stream, and only the second ends the search early. Skipping is
  // needed because the /loop handler sends "timeout" whenever 150 ms pass without an event.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = ws.read(200ms);
    if (m == expected) return true;
    if (!m && ws.closed()) return false;
  }
  return false;
}

// Starts a server for each test, with endpoints that let the client steer the handler by text
// commands. The /loop coroutine and the /wake handler run on different threads and share
// `session`, so both take `mutex` around it.
class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.websocket("/refuse", [](WsSession& ws) -> asio::awaitable<void> {
      co_await ws.reject(4401);
    });
    // Reports every wait result, answers a few commands.
    app.websocket("/loop/{name}", [this](WsSession& ws) -> asio::awaitable<void> {
      co_await ws.accept();
      {
        // The lock lives in its own block so that it is released before the next co_await. Held
        // across a suspension, it would block /wake for as long as the coroutine sleeps.
        std::lock_guard lock(mutex);
        session = &ws;
      }
      // Sent after the session is published, so a client that has read the greeting knows that
      // /wake will find it.
      co_await ws.send_text("hello " + ws.request().param("name") + " on " + thread_name());
      for (;;) {
        const WaitResult r = co_await ws.wait(150ms);
        if (r == WaitResult::closed) break;
        std::string reply = r == WaitResult::timeout ? "timeout" : r == WaitResult::woken ? "woken" : "";
        if (r == WaitResult::message) {
          const std::string m = ws.last_message();
          if (m == "blocking") {
            // The lambda returns the name of the thread it ran on. The comparison takes the name
            // again after resuming, so "pool" means the work ran elsewhere and the coroutine came
            // back.
            const std::string where = co_await ws.run_blocking([] { return thread_name(); });
            reply = where == thread_name() ? "same thread" : "pool";
          } else if (m == "throw") {
            try {
              // The return type is spelled out because a lambda that only throws would otherwise
              // be deduced to return void.
              co_await ws.run_blocking([]() -> int { throw std::invalid_argument("x"); });
              reply = "no exception";
            } catch (const std::invalid_argument&) {
              reply = "caught";
            }
          } else if (m == "fail") {
            // The exception leaves the coroutine past the code after the loop, so `handler_done`
            // is not set. A test that sends this command watches the close code instead.
            throw std::logic_error("handler bug");
          } else {
            reply = "echo:" + m;
          }
        }
        // A false result means the message could not go out, and the loop ends as it does for a
        // closed stream.
        if (!co_await ws.send_text(reply)) break;
      }
      {
        // Cleared before the handler returns, because `ws` is only borrowed from the server.
        std::lock_guard lock(mutex);
        session = nullptr;
      }
      handler_done.set_value();
    });
    app.get("/wake", [this](Request&) {
      // The lock is kept over both the check and the wake, so the handler cannot clear the pointer
      // in between.
      std::lock_guard lock(mutex);
      if (session) session->wake();
      return Response::json(session != nullptr);
    });
    // Comes last so that every route is registered before the server takes connections.
    running = std::make_unique<RunningServer>(app);
  }

  App app;
  std::unique_ptr<RunningServer> running;
  std::mutex mutex;
  WsSession* session = nullptr;
  // Can be set only once, so at most one /loop connection per test may end normally.
  std::promise<void> handler_done;
};

TEST_F(WebSocketTest, RejectBeforeAcceptIsHttp403AndUnknownPathIs404) {
  try {
    TestWebSocket::connect(running->port, "/refuse");
    FAIL() << "upgrade accepted";
  } catch (const WsRefused& e) {
    // The code 4401 passed to reject() does not show here: before the upgrade there is no
    // WebSocket to carry it, so the client gets a plain HTTP status.
    EXPECT_EQ(e.status, 403);
  }
  try {
    TestWebSocket::connect(running->port, "/nowhere");
    FAIL() << "upgrade accepted";
  } catch (const WsRefused& e) {
    EXPECT_EQ(e.status, 404);
  }
}

TEST_F(WebSocketTest, HandlerRunsOnTheNamedIoThreadAndSeesMessagesTimeoutsAndWakes) {
  auto ws = TestWebSocket::connect(running->port, "/loop/abc");
  // Linux keeps the first 15 characters of "fragtide-local-server".
  EXPECT_EQ(ws->read(2s), "hello abc on fragtide-local-");
  EXPECT_TRUE(read_until(*ws, "timeout"));
  ws->send("hi");
  EXPECT_TRUE(read_until(*ws, "echo:hi"));
  // The wake arrives through a separate HTTP connection; `true` says that the handler had a
  // session to wake.
  EXPECT_EQ(TestClient(running->port).get("/wake").json(), true);
  EXPECT_TRUE(read_until(*ws, "woken"));
}

TEST_F(WebSocketTest, RunBlockingHopsToThePoolAndCarriesExceptionsBack) {
  auto ws = TestWebSocket::connect(running->port, "/loop/x");
  ws->send("blocking");
  EXPECT_TRUE(read_until(*ws, "pool"));
  ws->send("throw");
  EXPECT_TRUE(read_until(*ws, "caught"));
}

TEST_F(WebSocketTest, ClientGoingAwayEndsTheLoopQuietly) {
  auto ws = TestWebSocket::connect(running->port, "/loop/x");
  // Reading the greeting first proves that the handler has been entered, so what follows tests a
  // running stream and not an unfinished upgrade.
  ASSERT_TRUE(ws->read(2s));
  ::testing::internal::CaptureStderr();
  ws.reset();  // drops the TCP connection without a closing handshake
  EXPECT_EQ(handler_done.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "nothing is logged";
}

TEST_F(WebSocketTest, ThrowingHandlerClosesWith1011AndLogsTheTypeOnce) {
  auto ws = TestWebSocket::connect(running->port, "/loop/x");
  ASSERT_TRUE(ws->read(2s));
  ::testing::internal::CaptureStderr();
  ws->send("fail");
  // Replies already on their way, such as "timeout", are read and dropped until the close arrives.
  while (!ws->closed() && ws->read(5s)) {
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ws->close_code(), 1011);
  EXPECT_NE(log.find("std::logic_error"), std::string::npos) << log;
  EXPECT_EQ(log.find("handler bug"), std::string::npos) << log;
  // The first newline is also the last character, so the log is exactly one line. The checks above
  // want the exception's type in it but not its text.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

TEST_F(WebSocketTest, GracefulStopClosesOpenStreamsWith1001) {
  auto ws = TestWebSocket::connect(running->port, "/loop/x");
  ASSERT_TRUE(ws->read(2s));
  running->server->stop();
  while (!ws->closed() && ws->read(5s)) {
  }
  EXPECT_TRUE(ws->closed());
  EXPECT_EQ(ws->close_code(), 1001);
  // A zero wait gives no extra time: the handler must already have left its loop by itself.
  EXPECT_EQ(handler_done.get_future().wait_for(0s), std::future_status::ready);
}

// A stream whose client stops reading: sends queue up, and the client is dropped instead of
// the server holding an unbounded backlog.
TEST(WebSocketSend, SendAfterTheClientIsGoneReturnsFalse) {
  App app;
  std::promise<bool> result;
  std::promise<void> accepted;
  app.websocket("/push", [&](WsSession& ws) -> asio::awaitable<void> {
    co_await ws.accept();
    accepted.set_value();
    // Wait for the client to leave, then try to send.
    while (co_await ws.wait(1s) != WaitResult::closed) {
    }
    // The send must report false and not throw; an exception would leave the promise unset and the
    // wait below would run out.
    result.set_value(co_await ws.send_text("late"));
  });
  RunningServer running(app);
  auto ws = TestWebSocket::connect(running.port, "/push");
  // Without this wait the client could close before the handler has accepted, and the test would
  // cover a different case.
  accepted.get_future().wait();
  ws->close();
  auto f = result.get_future();
  // Asserted before get(), which would otherwise block without limit if the handler never
  // finished.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// A client that completes the upgrade and then never reads answers no ping: the server drops it
// after the idle timeout given in the server options.
TEST(WebSocketSettings, IdleTimeoutFromTheServerOptionsDropsASilentClient) {
  App app;
  std::promise<std::chrono::steady_clock::duration> closed_after;
  app.websocket("/quiet", [&](WsSession& ws) -> asio::awaitable<void> {
    co_await ws.accept();
    const auto started = std::chrono::steady_clock::now();
    while (co_await ws.wait(1s) != WaitResult::closed) {
    }
    closed_after.set_value(std::chrono::steady_clock::now() - started);
  });
  ServerOptions options;
  options.websocket.idle_timeout = 400ms;
  RunningServer running(app, options);

  // A bare TCP socket is used because a WebSocket client that is reading answers pings by itself.
  // Nothing here reads, not even the upgrade answer.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), running.port});
  asio::write(socket, asio::buffer(
                          "GET /quiet HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port) + "\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n"));
  auto f = closed_after.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The lower bound shows that the drop came from the timer and not at once; it stays below the
  // configured 400 ms because the handler's clock and the timer do not start together.
  EXPECT_GE(f.get(), 300ms);
}

}  // namespace
}  // namespace fragtide::web
