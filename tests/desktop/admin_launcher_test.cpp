#include "desktop/admin_launcher/admin_launcher.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/port_probe.hpp"
#include "fake_window.hpp"
#include "net/http_client.hpp"
#include "support/tcp_state.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;

constexpr const char* kBadServer = "管理サーバーはパス・認証情報を含まないHTTPSのURLで指定してください";

// A TCP socket on 127.0.0.1, closed with the object.
struct Socket {
  explicit Socket(std::uint16_t port = 0, bool reuse = true) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
  }
  ~Socket() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }
  int fd = -1;
};

std::uint16_t free_port() { return Socket().port(); }

// A window host without a display: one FakeWindow per window; start() runs the test's `during`
// (the window "open") and returns as if the user closed it.
class FakeHost : public platform::WindowHost {
 public:
  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& options) override {
    this->options = options;
    return window;
  }
  void start(const platform::HostStart& start) override {
    started = start;
    window->fire_before_show();
    if (during) during();
  }
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  std::function<void()> during;
  platform::WindowOptions options;
  std::optional<platform::HostStart> started;
};

struct AdminLauncher : ::testing::Test {
  AdminLauncher() {
    desktop.window_host = [this] {
      server_listening_when_host_made = !port_free("127.0.0.1", desktop.port);
      return std::unique_ptr<platform::WindowHost>(new Forward(host));
    };
    desktop.alert = [this](const std::string& title, const std::string& message) {
      alerts.push_back(title + ": " + message);
    };
    desktop.set_identity = [this](const std::string& id) { identity = id; };
    desktop.env = [this](const std::string& name) -> std::optional<std::string> {
      if (auto it = env.find(name); it != env.end()) return it->second;
      return std::nullopt;
    };
    desktop.port = free_port();
    desktop.out = &out;
    desktop.err = &err;
    env["MIRVO_ADMIN_DATA_DIR"] = data.path().string();
  }

  // The launcher owns the host it makes; the test keeps looking at this one.
  struct Forward : platform::WindowHost {
    explicit Forward(FakeHost& to) : to(to) {}
    std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& o) override { return to.create_window(o); }
    void start(const platform::HostStart& s) override { to.start(s); }
    FakeHost& to;
  };

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(desktop.port); }
  Json status() const {
    net::HttpRequest request;
    request.url = origin() + "/admin/auth/status";
    return Json::parse(net::http_request(request).body);
  }

  FakeHost host;
  AdminDesktop desktop;
  std::map<std::string, std::string> env;
  std::vector<std::string> alerts;
  std::string identity;
  std::ostringstream out, err;
  fragtide::testing::TempDir data;
  std::optional<bool> server_listening_when_host_made;
};

TEST(RemoteLogin, OnlyABareHttpsOriginBecomesItsLoginPage) {
  EXPECT_EQ(remote_login_url("https://admin.example.test/"), "https://admin.example.test/admin/login");
  EXPECT_EQ(remote_login_url("https://admin.example.test:8443/"), "https://admin.example.test:8443/admin/login");
  EXPECT_EQ(remote_login_url("HTTPS://admin.example.test"), "HTTPS://admin.example.test/admin/login");
  for (const char* bad : {"http://admin.example.test", "https://admin.example.test/admin", "https://admin.example.test/?a=1",
                          "https://admin.example.test/#top", "https://op@admin.example.test", "https://op:pw@admin.example.test",
                          "https://admin.example.test//", "https://", "admin.example.test", "ftp://admin.example.test",
                          ""}) {
    try {
      remote_login_url(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kBadServer) << bad;
    }
  }
}

// Server login: a fake xdg-open on PATH records the address it was given.
struct ServerLogin : AdminLauncher {
  ServerLogin() {
    const auto opener = bin.path() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (bin.path() / "opened").string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path().string() + ":" + saved_path).c_str(), 1);
  }
  ~ServerLogin() override { ::setenv("PATH", saved_path.c_str(), 1); }

  // What the fake browser was given, once a whole line has arrived (or after 2 s).
  std::string opened() {
    const auto file = bin.path() / "opened";
    std::string all;
    for (const auto until = std::chrono::steady_clock::now() + 2s;
         !all.ends_with('\n') && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::ifstream in(file);
      all.assign(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  fragtide::testing::TempDir bin;
  std::string saved_path;
};

TEST_F(ServerLogin, TheServerAddressFromTheCommandLineOrTheEnvironmentOpensTheBrowserOnly) {
  EXPECT_EQ(admin_main({"--server", "https://admin.example.test/"}, desktop), 0);
  EXPECT_EQ(opened(), "https://admin.example.test/admin/login\n");
  EXPECT_EQ(identity, "MIRVO.Stream.Admin");

  std::filesystem::remove(bin.path() / "opened");
  env["MIRVO_ADMIN_SERVER_URL"] = "https://ops.example.test";
  EXPECT_EQ(admin_main({}, desktop), 0);
  EXPECT_EQ(opened(), "https://ops.example.test/admin/login\n");

  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(host.options.url, "") << "no window, no local service";
  EXPECT_TRUE(std::filesystem::is_empty(data.path())) << "no store either";
}

TEST_F(ServerLogin, RefusedAddressesAndTheDemoConflictAreAlertedAndOpenNothing) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"--server", "https://admin.example.test", "--demo"}, "共通サーバーとローカルデモは同時に指定できません。"},
      {{"--demo", "--server=https://admin.example.test"}, "共通サーバーとローカルデモは同時に指定できません。"},
      {{"--server", "http://admin.example.test"}, kBadServer},
      {{"--server", "https://admin.example.test/login"}, kBadServer},
      {{"--server", "https://admin.example.test/?next=1"}, kBadServer},
      {{"--server", "https://op:secret@admin.example.test"}, kBadServer},
  };
  std::vector<std::string> asked_to_open;
  desktop.open_browser = [&](const std::string& url) {
    asked_to_open.push_back(url);
    return true;
  };
  for (const auto& [arguments, message] : cases) {
    alerts.clear();
    EXPECT_EQ(admin_main(arguments, desktop), 1) << arguments.back();
    EXPECT_EQ(alerts, std::vector<std::string>{"MIRVO ADMIN: " + message}) << arguments.back();
  }
  EXPECT_EQ(asked_to_open, std::vector<std::string>{});
}

TEST_F(AdminLauncher, NoBrowserToStartEndsWithOneAndNoAlert) {
  desktop.open_browser = [](const std::string&) { return false; };
  EXPECT_EQ(admin_main({"--server", "https://admin.example.test"}, desktop), 1);
  EXPECT_TRUE(alerts.empty());
}

TEST_F(AdminLauncher, CommandLineHelpAndUnknownOptions) {
  EXPECT_EQ(admin_main({"-h"}, desktop), 0);
  EXPECT_NE(out.str().find("MIRVO ADMIN Windows client"), std::string::npos);
  EXPECT_NE(out.str().find("Synthetic local data only; not identity verification"), std::string::npos);
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--bogus"}, {"--server"}, {"demo"}}) {
    err.str("");
    EXPECT_EQ(admin_main(arguments, desktop), 2) << arguments[0];
    EXPECT_TRUE(err.str().starts_with("usage: mirvo-admin")) << err.str();
  }
  EXPECT_TRUE(alerts.empty());
}

TEST_F(AdminLauncher, PortInUseIsAlertedBeforeAnythingStarts) {
  Socket taken;
  ASSERT_EQ(::listen(taken.fd, 4), 0);
  desktop.port = taken.port();
  EXPECT_EQ(admin_main({"--demo"}, desktop), 1);
  EXPECT_EQ(alerts, std::vector<std::string>{"MIRVO ADMIN: 管理画面用ポート8800は使用中です。既存の管理画面を終了してください。"});
  EXPECT_EQ(host.options.url, "");
}


TEST(PortProbe, ALiveListenerIsTakenButAPortStillClosingFromTheLastRunIsFree) {
  Socket listener;
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  const std::uint16_t port = listener.port();
  EXPECT_FALSE(port_free("127.0.0.1", port));

  // One connection that the server side closes first leaves the port in TIME_WAIT.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  ::close(accepted);
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);  // the server's close has arrived: it closed first
  ::close(client);
  listener.close();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!fragtide::testing::time_wait_on(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fragtide::testing::time_wait_on(port)) << "the fixture did not leave the port closing";
  EXPECT_THROW(Socket(port, false), std::runtime_error);
  EXPECT_TRUE(port_free("127.0.0.1", port));
}

TEST_F(AdminLauncher, DemoRunsTheServiceBehindTheWindowAndFillsTheCodeOnEveryLoad) {
  Json seen;
  std::vector<std::string> scripts;
  long sign_in = 0;
  host.during = [&] {
    seen = status();
    host.window->set_url(origin() + "/admin/login");
    host.window->fire_loaded();
    host.window->fire_loaded();  // a reload empties the field: filled again
    scripts = host.window->scripts();
    // The code the page is given is the one the service accepts.
    const auto start = scripts.at(0).find("field.value = ") + 14;
    net::HttpRequest request;
    request.method = "POST";
    request.url = origin() + "/admin/auth/demo";
    request.headers = {{"Content-Type", "application/json"}, {"Origin", origin()}};
    request.body = Json{{"code", Json::parse(scripts[0].substr(start, scripts[0].find(';', start) - start))}}.dump();
    sign_in = net::http_request(request).status;
  };
  EXPECT_EQ(admin_main({"--demo"}, desktop), 0);
  EXPECT_TRUE(alerts.empty()) << alerts.front();

  EXPECT_EQ(host.options.title, "MIRVO ADMIN | ローカルデモ・架空データ");
  EXPECT_EQ(host.options.url, origin() + "/admin/login");
  EXPECT_EQ(std::tie(host.options.width, host.options.height, host.options.min_width, host.options.min_height),
            std::make_tuple(1360, 900, 1000, 700));
  EXPECT_EQ(host.options.background, "#0c1020");
  EXPECT_FALSE(host.options.confirm_close);
  ASSERT_TRUE(host.started);
  EXPECT_FALSE(host.started->debug);
  EXPECT_TRUE(host.started->texts.is_object() && !host.started->texts.empty()) << "the host's own texts";
  EXPECT_EQ(host.window->icon().filename(), "MIRVO_STREAM_App_Icon.ico");

  EXPECT_EQ(seen["offline_demo"], true);
  EXPECT_EQ(sign_in, 303) << "signed in and sent on to the admin page";
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], scripts[1]);
  EXPECT_NE(scripts[0].find("getElementById(\"demo-code\")"), std::string::npos);
  EXPECT_NE(scripts[0].find("location.origin !== \"" + origin() + "\""), std::string::npos)
      << "the page checks its own address again";
  const auto start = scripts[0].find("field.value = \"") + 15;
  const std::string code = scripts[0].substr(start, scripts[0].find('"', start) - start);
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);

  EXPECT_TRUE(std::filesystem::exists(data.path() / "admin-demo.sqlite3"));
  EXPECT_TRUE(port_free("127.0.0.1", desktop.port)) << "the server stopped with the window";
}

TEST_F(AdminLauncher, TheWindowHostIsMadeBeforeTheServerThreadsStart) {
  // Making the host may change the environment, which is only safe before other threads run.
  bool serving_while_open = false;
  host.during = [&] { serving_while_open = status()["offline_demo"] == true; };
  EXPECT_EQ(admin_main({"--demo"}, desktop), 0);
  ASSERT_TRUE(server_listening_when_host_made.has_value());
  EXPECT_FALSE(*server_listening_when_host_made);
  EXPECT_TRUE(serving_while_open);
}

TEST_F(AdminLauncher, AHostThatCannotBeMadeIsAlertedAndNothingStarts) {
  desktop.window_host = [this]() -> std::unique_ptr<platform::WindowHost> {
    EXPECT_TRUE(port_free("127.0.0.1", desktop.port));
    throw platform::WindowError("cannot open display");
  };
  EXPECT_EQ(admin_main({"--demo"}, desktop), 1);
  EXPECT_EQ(alerts, std::vector<std::string>{"MIRVO ADMIN: cannot open display"});
  EXPECT_FALSE(std::filesystem::exists(data.path() / "admin-demo.sqlite3")) << "the store was not even opened";
}

TEST_F(AdminLauncher, DemoCodeGoesIntoTheLocalLoginPageOnly) {
  const std::string other_port = std::to_string(desktop.port == 65535 ? 65534 : desktop.port + 1);
  const std::vector<std::string> foreign{
      "https://evil.example/admin/login",
      "http://evil.example:" + std::to_string(desktop.port) + "/admin/login",
      "http://127.0.0.1:" + other_port + "/admin/login",
      "http://localhost:" + std::to_string(desktop.port) + "/admin/login",
      "https://127.0.0.1:" + std::to_string(desktop.port) + "/admin/login",
      "http://user@127.0.0.1:" + std::to_string(desktop.port) + "/admin/login",
      origin() + "/admin",
      origin() + "/admin/login/extra",
      origin() + "/admin/records?next=/admin/login",
      "about:blank",
      "data:text/html,<input id=demo-code>",
  };
  std::vector<std::string> filled_on;
  host.during = [&] {
    for (const auto& url : foreign) {
      const auto before = host.window->scripts().size();
      host.window->set_url(url);
      host.window->fire_loaded();
      if (host.window->scripts().size() != before) filled_on.push_back(url);
    }
    for (const auto& url : {origin() + "/admin/login", origin() + "/admin/login?error=expired",
                            "HTTP://127.0.0.1:" + std::to_string(desktop.port) + "/admin/login#code"}) {
      const auto before = host.window->scripts().size();
      host.window->set_url(url);
      host.window->fire_loaded();
      if (host.window->scripts().size() != before) filled_on.push_back(url);
    }
  };
  EXPECT_EQ(admin_main({"--demo"}, desktop), 0);
  EXPECT_EQ(filled_on, (std::vector<std::string>{origin() + "/admin/login", origin() + "/admin/login?error=expired",
                                                 "HTTP://127.0.0.1:" + std::to_string(desktop.port) + "/admin/login#code"}));
}

TEST_F(AdminLauncher, WithoutDemoTheWindowWaitsForIdentitySetupAndNothingIsFilled) {
  Json seen;
  host.during = [&] {
    seen = status();
    host.window->fire_loaded();
  };
  EXPECT_EQ(admin_main({}, desktop), 0);
  EXPECT_EQ(host.options.title, "MIRVO ADMIN | 本人認証の設定待ち");
  EXPECT_EQ(seen["offline_demo"], false);
  EXPECT_EQ(seen["google_available"], false);
  EXPECT_TRUE(host.window->scripts().empty());
}

TEST_F(AdminLauncher, AWindowHostFailureIsAlertedAndTheServerStillStops) {
  host.during = [] { throw platform::WindowError("cannot open display"); };
  EXPECT_EQ(admin_main({"--demo"}, desktop), 1);
  EXPECT_EQ(alerts, std::vector<std::string>{"MIRVO ADMIN: cannot open display"});
  EXPECT_TRUE(port_free("127.0.0.1", desktop.port));
  EXPECT_THROW(status(), net::TransportError);
}

}  // namespace
}  // namespace fragtide::desktop
