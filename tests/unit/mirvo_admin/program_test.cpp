// The headless program as an operator or a script runs it: real process, real HTTP.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

// POSIX leaves this declaration to the program, and the Program constructor walks the array to
// build the child's environment.
extern char** environ;

namespace fragtide::mirvo_admin::test {
namespace {

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, so the
// child can bind the number, but nothing reserves it in between.
std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

class Program {
 public:
  // Both vectors come by value because argv and envp hold raw pointers into their strings, which
  // must live until posix_spawn returns.
  Program(std::vector<std::string> args, std::vector<std::string> env) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Goes in before the pointers are collected, since inserting moves the strings.
    args.insert(args.begin(), MIRVO_ADMIN_SERVICE_BIN);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      // Drops inherited settings with this prefix, so the caller's shell cannot change what the
      // child sees; the ones in env are added below.
      if (std::string(*e).rfind("MIRVO_ADMIN_", 0) != 0) envp.push_back(*e);
    }
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line on standard output within 10 seconds; empty when none came.
  std::string line() {
    std::string text;
    char c;
    pollfd p{out_, POLLIN, 0};
    // Reads one byte at a time so nothing after the newline is consumed. At end of file or a
    // timeout the text read so far is returned.
    while (::poll(&p, 1, 10000) > 0 && ::read(out_, &c, 1) == 1) {
      if (c == '\n') return text;
      text += c;
    }
    return text;
  }
  int stop(int signal = SIGTERM) {
    ::kill(pid_, signal);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Keeps the destructor from signalling or waiting for a process that is already reaped.
    pid_ = -1;
    // A death by signal gives -1, so a 0 from stop() means the program handled SIGTERM and exited
    // normally.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(AdminProgram, DemoPrintsItsCodeAndServesTheSignInOverHttp) {
  testing::TempDir dir;
  const std::uint16_t port = free_port();
  Program program({"--demo"}, {"MIRVO_ADMIN_PORT=" + std::to_string(port),
                               "MIRVO_ADMIN_DATA_DIR=" + (dir.path() / "admin").string()});
  const std::string first = program.line();
  ASSERT_EQ(first.rfind("demo code: ", 0), 0u) << first;
  // The prefix "demo code: " is 11 characters long, so the code starts at index 11.
  const std::string code = first.substr(11);
  EXPECT_EQ(code.size(), 43u);

  testing::TestClient client(port);
  client.origin = "http://127.0.0.1:" + std::to_string(port);
  testing::HttpResult status;
  // The printed code does not prove that the port accepts yet. A failed connection is retried
  // after 50 ms, which gives the server about 5 seconds.
  for (int i = 0; i < 100 && status.status != 200; ++i) {
    try {
      status = client.get("/admin/auth/status");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["offline_demo"], true);
  EXPECT_EQ(status.header("X-Frame-Options"), "DENY");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "admin" / "admin-demo.sqlite3"));

  auto denied = client.get("/api/admin/overview");
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.header("Cache-Control"), "no-store");
  auto login = client.get("/admin/login");
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("id=\"demo-code\""), std::string::npos);

  auto signed_in = client.post("/admin/auth/demo", Json{{"code", code}});
  EXPECT_EQ(signed_in.status, 303);
  ASSERT_TRUE(client.cookie("mirvo_admin_demo"));
  EXPECT_EQ(client.get("/api/admin/overview").json()["registered"], 3);
  EXPECT_EQ(program.stop(), 0);
}

TEST(AdminProgram, UnknownOptionIsAUsageError) {
  Program program({"--server"}, {});
  // No signal is sent here, so the program has to end by itself with status 2.
  EXPECT_EQ(program.wait(), 2);
}

}  // namespace
}  // namespace fragtide::mirvo_admin::test
