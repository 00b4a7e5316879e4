// The HTTP server over real sockets: limits, static files, cookies, lifecycle.
#include "web/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_fixture.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

namespace fragtide::web {
namespace {

using fragtide::testing::TempDir;
using fragtide::testing::TestClient;

// Writes bytes on a fresh connection and returns everything the server sends until it closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  // The read below ends only when the server closes the connection. Callers must therefore send
  // `Connection: close` or something that makes the server hang up; an answer kept alive would run
  // into the receive timeout and fail the end-of-file check.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  fragtide::testing::set_receive_timeout(socket, std::chrono::seconds(10));
  boost::asio::write(socket, boost::asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  // The overload with an error code is needed because a normal close is reported as the error
  // `eof`; the other overload would throw here and lose the bytes read.
  boost::asio::read(socket, boost::asio::dynamic_buffer(out), ec);
  EXPECT_EQ(ec, boost::asio::error::eof) << "the server closes the connection";
  return out;
}

// The client keeps cookies between calls, so the same GET is refused before login and answered
// after it. A Refusal thrown in a handler turns into a response with its status, its text under
// `detail` and its extra headers.
TEST(Server, RefusalHeadersAndCookiesReachTheClient) {
  App app;
  app.get("/private", [](Request& r) -> Response {
    if (!r.cookie("ft_session")) throw Refusal(401, "ログインが必要です", {{"WWW-Authenticate", "Cookie"}});
    return Response::json({{"token", *r.cookie("ft_session")}, {"peer", r.peer}, {"host", r.host()}});
  });
  app.post("/login", [](Request&) {
    Response res = Response::json({{"ok", true}});
    res.set_cookie(Cookie{"ft_session", "TOKEN", 1209600});
    return res;
  });
  app.post("/logout", [](Request&) {
    Response res = Response::json({{"ok", true}});
    res.clear_cookie("ft_session");
    return res;
  });
  RunningServer running(app);
  TestClient client(running.port);

  auto res = client.get("/private");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.json()["detail"], "ログインが必要です");
  EXPECT_EQ(res.header("www-authenticate"), "Cookie");

  EXPECT_EQ(client.post("/login", Json::object()).status, 200);
  EXPECT_EQ(client.cookie("ft_session"), "TOKEN");
  res = client.get("/private");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["token"], "TOKEN");
  EXPECT_EQ(res.json()["peer"], "127.0.0.1");
  // The port is picked by the system at start, so the expected host is built from the port the
  // fixture reports.
  EXPECT_EQ(res.json()["host"], "127.0.0.1:" + std::to_string(running.port));

  client.post("/logout", Json::object());
  EXPECT_EQ(client.cookie("ft_session"), std::nullopt);
}

TEST(Server, StaticFilesRefuseEveryWayOut) {
  TempDir dir;
  const auto root = dir.path() / "static";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "ok.txt") << "fine";
  std::ofstream(root / "sub" / "app.js") << "js";
  // The file sits directly beside the served folder, so a single `..` that gets through would
  // reach it.
  std::ofstream(dir.path() / "secret.txt") << "secret";
  // A link out of the folder where the system lets a test make one (Windows asks for a right
  // that ordinary users lack, and Wine has none); the path tricks below hold everywhere.
  std::error_code link_failed;
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt", link_failed);
#ifndef _WIN32
  // Without this check a link that was never made would let the link.txt case below pass merely
  // because the file is absent.
  ASSERT_FALSE(link_failed) << link_failed.message();
#endif

  App app;
  app.mount_static("/static", root);
  RunningServer running(app);
  TestClient client(running.port);

  auto res = client.get("/static/ok.txt");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "fine");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  res = client.get("/static/sub/app.js");
  EXPECT_EQ(res.header("content-type"), "application/javascript");

  // Besides plain and percent-encoded dots, the list holds an encoded slash, folders, a double
  // slash whose rest would be an absolute path and replace the root when joined, a NUL byte that
  // would cut a C string down to ok.txt, and an encoded backslash, which separates folders on
  // Windows. All get the same 404 as the plain missing file at the end, so the answer does not
  // tell which case it was.
  for (const char* path :
       {"/static/../secret.txt", "/static/%2e%2e/secret.txt", "/static/sub/..%2f..%2fsecret.txt",
        "/static/%2E%2E%2Fsecret.txt", "/static/link.txt", "/static/sub", "/static/",
        "/static//etc/passwd", "/static/ok.txt%00.png", "/static/..%5csecret.txt", "/static/nope.txt"}) {
    res = client.get(path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(res.body.find("secret"), std::string::npos) << path;
  }
  // The file exists, so the wrong method is answered with 405 and not with the 404 of the paths
  // above.
  EXPECT_EQ(client.request("POST", "/static/ok.txt", "").status, 405);
}

TEST(Server, BodyAndHeaderLimits) {
  App app;
  RouteOptions small;
  // The limit is inclusive: 16 bytes pass, and a declared length of 17 is refused.
  small.body_limit = 16;
  app.post("/small", [](Request& r) { return Response::json(r.body.size()); }, small);
  ServerOptions options;
  options.header_limit = 1024;
  RunningServer running(app, options);
  TestClient client(running.port);

  EXPECT_EQ(client.post_raw("/small", std::string(16, 'x')).status, 200);
  auto res = client.post_raw("/small", std::string(100000, 'x'));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.json()["detail"], "Request Entity Too Large");

  // A declared length over the limit is refused the same way, from the header alone, whatever
  // the size (here above the parser's own default limit).
  for (const char* length : {"17", "5000000"}) {
    // Only the head is sent and no body byte follows. A server that waited for the body before
    // refusing would keep this exchange open until the receive timeout.
    const std::string answer = raw_exchange(
        running.port, "POST /small HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(running.port) + "\r\nContent-Length: " + length + "\r\n\r\n");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << length << ": " << answer;
    EXPECT_NE(answer.find("Request Entity Too Large"), std::string::npos);
  }

  // The route takes only POST, yet this GET gets 431 and not 405: the header limit is applied
  // before the method is looked at.
  res = client.get("/small", {{"X-Big", std::string(4000, 'a')}});
  EXPECT_EQ(res.status, 431);
  // The server still serves afterwards.
  EXPECT_EQ(client.post_raw("/small", "{}").status, 200);
}

TEST(Server, GarbageOnTheSocketGets400AndTheServerGoesOn) {
  App app;
  app.get("/ok", [](Request&) { return Response::json(true); });
  RunningServer running(app);

  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string garbage;
  for (int i = 0; i < 200; ++i) garbage.push_back(static_cast<char>(rng() % 256));
  // The blank line ends the header block, so the server has a complete head to judge and does not
  // sit waiting for more input.
  garbage += "\r\n\r\n";
  const std::string answer = raw_exchange(running.port, garbage);
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;

  EXPECT_EQ(TestClient(running.port).get("/ok").status, 200);
}

// The Host name is compared ignoring case and the port must match exactly. One refused value is
// the right port with a 0 appended, for example 8799 becoming 87990, which a comparison by prefix
// would let through.
TEST(Server, AnswersOnlyItsOwnNames) {
  App app;
  app.get("/ok", [](Request&) { return Response::json(true); });
  RunningServer running(app);
  const std::string port = std::to_string(running.port);
  const auto status_for = [&](const std::string& host_line) {
    // `Connection: close` makes the server end the connection, as raw_exchange needs. The first 12
    // characters are the version and the status, as in `HTTP/1.1 200`.
    const std::string answer = raw_exchange(running.port, "GET /ok HTTP/1.1\r\n" + host_line + "Connection: close\r\n\r\n");
    return answer.substr(0, 12);
  };
  for (const std::string host : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port, "[::1]:" + port})
    EXPECT_EQ(status_for("Host: " + host + "\r\n"), "HTTP/1.1 200") << host;
  EXPECT_EQ(status_for(""), "HTTP/1.1 200") << "no Host header at all";
  // A rebound name, a look-alike port, another port, a bare name: refused before anything else,
  // WebSocket upgrades included.
  for (const std::string host : {"attacker.example:" + port, "127.0.0.1:" + port + "0", std::string("127.0.0.1:1"),
                                 std::string("127.0.0.1"), "localhost.attacker.example:" + port, "127.0.0.1:" + port + "@x"})
    EXPECT_EQ(status_for("Host: " + host + "\r\n"), "HTTP/1.1 421") << host;
  // The application has no WebSocket route, so 421 instead of 404 shows that the host is checked
  // before the path.
  EXPECT_EQ(status_for("Host: evil.example:" + port + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"),
            "HTTP/1.1 421");
}

TEST(Server, HostCheckLeftToTheApplicationWhenTurnedOff) {
  App app;
  // The handler echoes the header as a JSON string, which is why the search below includes the
  // quotes.
  app.get("/ok", [](Request& r) { return Response::json(r.header("Host").value_or("")); });
  ServerOptions options;
  options.check_host = false;
  RunningServer running(app, options);
  const std::string answer =
      raw_exchange(running.port, "GET /ok HTTP/1.1\r\nHost: admin.example.test\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("\"admin.example.test\""), std::string::npos);
}

TEST(Server, ConnectionsPastTheCapAreRefusedWith503) {
  App app;
  app.get("/ok", [](Request&) { return Response::json(true); });
  ServerOptions options;
  options.max_connections = 2;
  RunningServer running(app, options);
  // The sockets refer to this context, so it has to be declared before them and destroyed after
  // them.
  boost::asio::io_context io;
  std::vector<boost::asio::ip::tcp::socket> idle;
  // These connections send nothing; being open is enough to use up both places.
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(io);
    idle.back().connect({boost::asio::ip::make_address("127.0.0.1"), running.port});
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are being served
  EXPECT_EQ(raw_exchange(running.port, "GET /ok HTTP/1.1\r\n\r\n").substr(0, 12), "HTTP/1.1 503");
  // Destroying the sockets closes them. The pause after it gives the server time to notice and
  // free the places before the next client connects.
  idle.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(TestClient(running.port).get("/ok").status, 200);
}

TEST(Server, KeepAliveServesSeveralRequestsOnOneConnection) {
  App app;
  app.get("/n", [](Request& r) { return Response::json(r.query("v").value_or("")); });
  RunningServer running(app);
  // Three requests go out in one write before any answer is read. Each has its own value of `v`,
  // which shows whose body came back, and the HEAD is sent to a route registered with get(). Only
  // the last asks for a close, which ends the exchange.
  const std::string answer = raw_exchange(
      running.port,
      "GET /n?v=1 HTTP/1.1\r\n\r\nHEAD /n?v=2 HTTP/1.1\r\n\r\n"
      "GET /n?v=3 HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("\"1\""), std::string::npos);
  EXPECT_EQ(answer.find("\"2\""), std::string::npos) << "HEAD answers carry no body";
  EXPECT_NE(answer.find("\"3\""), std::string::npos);
}

TEST(Server, HooksRunOnceAndGracefulStopLetsASlowRequestFinish) {
  App app;
  std::atomic<int> starts{0}, stops{0};
  app.on_start([&] { ++starts; });
  app.on_stop([&] { ++stops; });
  // Tells the test that the handler is running, so stop() is certain to meet a request in
  // progress. A promise can be set only once, so /slow may be entered a single time in this test.
  std::promise<void> entered;
  app.get("/slow", [&](Request&) {
    entered.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    return Response::json("done");
  });
  RunningServer running(app);
  // The start hook has already run by the time start() returns, so no waiting is needed.
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(running.server->running());

  // The client blocks until its answer comes, so it needs a thread of its own while this one stops
  // the server.
  auto answer = std::async(std::launch::async, [&] { return TestClient(running.port).get("/slow"); });
  entered.get_future().wait();
  running.server->stop();
  EXPECT_FALSE(running.server->running());
  const auto res = answer.get();
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), "done");

  // Stopping again and then waiting must return without running the stop hook a second time.
  running.server->stop();
  running.server->wait();
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_THROW(TestClient(running.port).get("/slow"), std::exception) << "no longer listening";
}

TEST(Server, StopFromInsideAHandlerDoesNotDeadlock) {
  App app;
  // Filled in once the server exists. The handler captures the variable by reference and runs only
  // after the request below, so it sees the final pointer.
  Server* self = nullptr;
  app.post("/quit", [&](Request&) {
    // This call comes from the very request that a graceful stop lets finish; if it waited for
    // that request, neither could go on. The client must still get its 200.
    self->stop();
    return Response::json("bye");
  });
  RunningServer running(app);
  self = running.server.get();
  EXPECT_EQ(TestClient(running.port).post("/quit", Json::object()).status, 200);
  running.server->wait();
  EXPECT_FALSE(running.server->running());
}

TEST(Server, PortInUseFailsToStart) {
  App app;
  RunningServer first(app);
  ServerOptions options;
  options.port = first.port;
  // Built directly, because RunningServer overwrites the port with 0 and would get a free one
  // instead of the clash wanted here.
  Server second(app, options);
  EXPECT_THROW(second.start(), std::system_error);
}

}  // namespace
}  // namespace fragtide::web
