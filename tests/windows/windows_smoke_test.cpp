// The Windows programs as a user runs them, here under Wine: the real .exe files of the Windows
// build folder (FRAGTIDE_WINDOWS_BIN), driven from outside over HTTP and WebSocket with the relay
// fake as the only live peer. Run by scripts/test after scripts/build-windows.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fakes/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "support/test_client.hpp"

extern char** environ;

namespace fragtide::testing {
namespace {

using namespace std::chrono_literals;

std::filesystem::path windows_bin() {
  const char* bin = std::getenv("FRAGTIDE_WINDOWS_BIN");
  return bin ? std::filesystem::path(bin) : std::filesystem::path();
}

std::uint16_t free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// A Linux folder as the Windows programs see it under Wine (drive Z: is the Linux root).
std::string wine_path(const std::filesystem::path& path) { return "Z:" + path.string(); }

// One Windows program under Wine, its standard output read line by line.
class WineProgram {
 public:
  WineProgram(const std::string& exe, std::vector<std::string> args, std::vector<std::string> env) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    args.insert(args.begin(), (windows_bin() / exe).string());
    args.insert(args.begin(), "wine");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      if (entry.rfind("FRAGTIDE_", 0) != 0 && entry.rfind("MIRVO_ADMIN_", 0) != 0 && entry.rfind("LANG=", 0) != 0 &&
          entry.rfind("LC_ALL=", 0) != 0 && entry.rfind("WINEDEBUG=", 0) != 0)
        envp.push_back(*e);
    }
    // Wine hands the environment to the program through the locale's character set: UTF-8, so
    // that a Japanese folder name arrives whole.
    env.push_back("LANG=C.UTF-8");
    env.push_back("LC_ALL=C.UTF-8");
    env.push_back("WINEDEBUG=-all");
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "wine", &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
  }
  ~WineProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }
  // The next line on standard output that is not empty, within `limit`; empty when none came.
  std::string line(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string text;
    char c;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 || ::read(out_, &c, 1) != 1)
        return text;
      if (c == '\r') continue;
      if (c == '\n') {
        if (!text.empty()) return text;
        continue;
      }
      text += c;
    }
  }
  // Ctrl+C as Wine delivers it to a console program; the exit status, or -1 when it had to be
  // killed after `limit`.
  int interrupt(std::chrono::milliseconds limit = 20s) {
    ::kill(pid_, SIGINT);
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The port from the start-up line " MIRVO STREAM STARTED: http://127.0.0.1:PORT".
std::uint16_t started_port(WineProgram& program) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = program.line();
    const auto at = text.find("STARTED: http://127.0.0.1:");
    if (at != std::string::npos) return static_cast<std::uint16_t>(std::stoi(text.substr(at + 26)));
    if (text.empty()) break;
  }
  ADD_FAILURE() << "no start-up line";
  return 0;
}

template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return predicate();
}

class WindowsPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(windows_bin().empty()) << "FRAGTIDE_WINDOWS_BIN must name the Windows build's bin folder";
    ASSERT_TRUE(std::filesystem::exists(windows_bin() / "fragtide-service.exe")) << windows_bin();
  }
};

std::vector<std::string> service_env(const std::filesystem::path& data, const fakes::FakeRelay& relay) {
  return {"FRAGTIDE_PORT=0", "FRAGTIDE_BROWSER=0", "FRAGTIDE_DATA_DIR=" + wine_path(data),
          "FRAGTIDE_TIKFINITY_URL=" + relay.url(),
          // Nothing reaches TikTok: every TikTok address leads to a closed local port.
          "FRAGTIDE_TIKTOK_WEB_URL=https://127.0.0.1:9", "FRAGTIDE_TIKTOK_WEBCAST_URL=https://127.0.0.1:9",
          "FRAGTIDE_SIGN_API_URL=https://127.0.0.1:9"};
}

TEST_F(WindowsPrograms, TheStreamServiceCountsARelayedGiftStopsOnCtrlCAndKeepsItsData) {
  TempDir dir;
  // A Japanese folder name, as under a Japanese Windows user name.
  const auto data = dir.path() / "配信者" / "データ";
  fakes::FakeRelay relay;
  std::string overlay_key;
  {
    WineProgram service("fragtide-service.exe", {}, service_env(data, relay));
    const std::uint16_t port = started_port(service);
    ASSERT_NE(port, 0);
    TestClient c(port);
    ASSERT_EQ(c.get("/api/health").json()["status"], "ok");
    auto r = c.post("/api/auth/register",
                    Json{{"email", "creator@example.com"}, {"password", "password123"}, {"name", "配信者"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(c.post("/api/auth/logout", Json::object()).status, 200);
    r = c.post("/api/auth/login", Json{{"email", "creator@example.com"}, {"password", "password123"}});
    ASSERT_EQ(r.status, 200) << r.body;

    ASSERT_TRUE(relay.wait_accepted(1, 20s)) << "the receiver connects to the relay";
    overlay_key = c.get("/api/me").json()["overlay_key"];
    auto overlay = TestWebSocket::connect(port, "/api/live/" + overlay_key);
    const auto snapshot = overlay->read(5s);
    ASSERT_TRUE(snapshot) << "the overlay gets the live state at once";
    EXPECT_EQ(parse_json(*snapshot)->at("target"), 30) << *snapshot;

    relay.send(dump(Json{{"event", "gift"},
                         {"data", {{"giftName", "Rose"}, {"giftId", 5655}, {"giftType", 1}, {"groupId", "g1"},
                                   {"repeatCount", 1}, {"msgId", "m1"}, {"user", {{"uniqueId", "viewer"}}}}}}));
    EXPECT_TRUE(eventually([&] { return c.get("/api/me").json()["target"] == 31; }));
    EXPECT_TRUE(eventually([&] {
      auto message = overlay->read(200ms);
      return message && message->find("\"target\":31") != std::string::npos;
    })) << "the overlay hears of it";
    overlay->close();

    EXPECT_EQ(service.interrupt(), 0) << "Ctrl+C stops the service in its normal order";
  }
  EXPECT_TRUE(std::filesystem::exists(data / "fragtide.sqlite3"));

  // A restart finds the account and the count.
  WineProgram again("fragtide-service.exe", {}, service_env(data, relay));
  const std::uint16_t port = started_port(again);
  ASSERT_NE(port, 0);
  TestClient c(port);
  auto r = c.post("/api/auth/login", Json{{"email", "creator@example.com"}, {"password", "password123"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const Json me = c.get("/api/me").json();
  EXPECT_EQ(me["target"], 31);
  EXPECT_EQ(me["overlay_key"], overlay_key);
  EXPECT_EQ(again.interrupt(), 0);
}

TEST_F(WindowsPrograms, TheAdminServiceDemoPrintsItsCodeAndTheCodeSignsIn) {
  TempDir dir;
  const std::uint16_t port = free_port();
  WineProgram admin("mirvo-admin-service.exe", {"--demo"},
                    {"MIRVO_ADMIN_PORT=" + std::to_string(port), "MIRVO_ADMIN_DATA_DIR=" + wine_path(dir.path() / "admin")});
  const std::string first = admin.line();
  ASSERT_EQ(first.rfind("demo code: ", 0), 0u) << first;
  const std::string code = first.substr(11);
  EXPECT_EQ(code.size(), 43u);

  TestClient client(port);
  client.origin = "http://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually(
      [&] {
        try {
          return client.get("/admin/auth/status").status == 200;
        } catch (const std::exception&) {
          return false;
        }
      },
      30s));
  EXPECT_EQ(client.get("/api/admin/overview").status, 401);
  EXPECT_EQ(client.post("/admin/auth/demo", Json{{"code", "wrong"}}).status / 100, 4);
  EXPECT_EQ(client.post("/admin/auth/demo", Json{{"code", code}}).status, 303);
  EXPECT_EQ(client.get("/api/admin/overview").json()["registered"], 3);
  EXPECT_EQ(admin.interrupt(), 0);
}

}  // namespace
}  // namespace fragtide::testing
