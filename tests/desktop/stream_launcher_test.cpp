// mirvo-stream: the port probe, the start-up failures with their boxes (written to a file through
// FRAGTIDE_DIALOG_LOG, so nothing waits for a hand), and the whole program on Xvfb: dashboard
// shown, operator menu, close with confirmation, service stopped.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/gtk_window_host.hpp"
#include "desktop/port_probe.hpp"
#include "desktop/stream_launcher/stream_launcher.hpp"
#include "net/http_client.hpp"
#include "stream/stream_subsystems.hpp"
#include "support/tcp_state.hpp"
#include "support/temp_dir.hpp"
#include "x_display.hpp"

extern char** environ;

namespace fragtide {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A socket listening on a free loopback port, bound the way the service binds.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("listener");
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that nothing uses now.
std::uint16_t free_port() { return Listener().port(); }

// Binding without address reuse: how a probe that ignores TIME_WAIT tests a port.
bool plain_bind_works(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}


TEST(PortProbe, LiveListenerIsTakenButARestartAfterACloseFindsThePortFree) {
  // Held by a live listener (with address reuse too, as a running copy holds it): taken.
  Listener running;
  EXPECT_FALSE(desktop::port_free("127.0.0.1", running.port()));

  // The listener served a connection and closed first, as a service that stops does: its side of
  // the connection waits out TIME_WAIT on the port.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(running.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int served = ::accept(running.fd(), nullptr, nullptr);
  ASSERT_GE(served, 0);
  ::close(served);
  running.close();
  char byte;
  EXPECT_EQ(::read(client, &byte, 1), 0);  // the service's close has arrived
  ::close(client);
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!testing::time_wait_on(running.port()) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(testing::time_wait_on(running.port())) << "no TIME_WAIT left to test against";
  ASSERT_FALSE(plain_bind_works(running.port()));
  EXPECT_TRUE(desktop::port_free("127.0.0.1", running.port()));

  // Free, and not an address of this machine.
  EXPECT_TRUE(desktop::port_free("127.0.0.1", free_port()));
  EXPECT_FALSE(desktop::port_free("not an address", free_port()));
}

TEST(LauncherSettings, PortFromTheEnvironment) {
  const auto env_with = [](std::optional<std::string> port) -> EnvLookup {
    return [port](const std::string& name) { return name == "FRAGTIDE_PORT" ? port : std::nullopt; };
  };
  EXPECT_EQ(desktop::launcher_settings(env_with(std::nullopt)).url, "http://127.0.0.1:8799");
  const auto set = desktop::launcher_settings(env_with("18800"));
  EXPECT_EQ(set.host, "127.0.0.1");
  EXPECT_EQ(set.port, 18800);
  EXPECT_EQ(set.url, "http://127.0.0.1:18800");
  for (const char* bad : {"", "0", "65536", "8799x", " 8799", "-1"})
    EXPECT_THROW(desktop::launcher_settings(env_with(bad)), host::SettingsError) << bad;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StreamLauncher, PortSettingThatIsNoPortIsShownInJapaneseAndNothingStarts) {
  testing::TempDir folder;
  const fs::path log = folder.path() / "dialogs.log";
  ::setenv("FRAGTIDE_DIALOG_LOG", log.c_str(), 1);
  desktop::LauncherOptions options;
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_PORT") return "87a99";
    if (name == "FRAGTIDE_DATA_DIR") return (folder.path() / "data").string();
    return std::nullopt;
  };
  options.check_runtime = [] { return true; };
  EXPECT_EQ(desktop::run_stream_launcher(options), 1);
  ::unsetenv("FRAGTIDE_DIALOG_LOG");
  EXPECT_EQ(read_text(log), "MIRVO STREAM 起動エラー: 環境変数FRAGTIDE_PORTには1から65535までの整数を指定してください。\n");
  EXPECT_FALSE(fs::exists(folder.path() / "data"));
}

TEST(StreamLauncher, NoticeSnapshotKeepsTheServiceAliveWhileTheWindowHoldsIt) {
  testing::TempDir folder;
  service::ServiceOptions service_options;
  service_options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_DATA_DIR") return folder.path().string();
    return std::nullopt;
  };
  service_options.subsystems = stream::stream_subsystems();
  auto service = std::make_shared<service::StreamService>(std::move(service_options));
  auto snapshot = desktop::notice_snapshot(service);
  ASSERT_TRUE(snapshot);
  const std::weak_ptr<service::StreamService> watched = service;
  service.reset();
  ASSERT_FALSE(watched.expired()) << "the window's poll would read a freed registry";
  const Json state = snapshot(0);
  EXPECT_TRUE(state["settings"].is_object()) << state.dump();
  EXPECT_EQ(state["active"], Json::array());
  snapshot = nullptr;
  EXPECT_TRUE(watched.expired());
}

// The health route of this service answers, but only after the launcher has stopped waiting.
void slow_health(web::App& app, service::Context&) {
  app.wrap([](web::Request& request, const web::Next& next) {
    if (request.path == "/api/health") std::this_thread::sleep_for(600ms);
    return next(request);
  });
}

TEST(StreamLauncher, ServiceThatNeverAnswersInTimeEndsWithTheStartErrorAndFreesThePort) {
  testing::TempDir folder;
  const fs::path log = folder.path() / "dialogs.log";
  ::setenv("FRAGTIDE_DIALOG_LOG", log.c_str(), 1);
  const std::uint16_t port = free_port();
  desktop::LauncherOptions options;
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_PORT") return std::to_string(port);
    if (name == "HOME") return folder.path().string();
    return std::nullopt;
  };
  options.check_runtime = [] { return true; };
  options.make_service = [](const EnvLookup& env) {
    service::ServiceOptions service_options;
    service_options.env = env;
    service_options.subsystems = stream::stream_subsystems();
    service_options.subsystems.push_back({"slow health", &slow_health});
    return std::make_unique<service::StreamService>(std::move(service_options));
  };
  options.health = desktop::HealthWait{3, 300ms, 120ms};

  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(desktop::run_stream_launcher(options), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(read_text(log), "MIRVO STREAM 起動エラー: ローカルサーバーを起動できませんでした。\n");
  EXPECT_TRUE(desktop::port_free("127.0.0.1", port)) << "the server was asked to exit";
  // FRAGTIDE_DESKTOP=1 reached the service as it loaded: its data went to the user's folder.
  EXPECT_TRUE(fs::exists(folder.path() / ".local/share/FRAGTIDE/data/fragtide.sqlite3"));
  EXPECT_EQ(std::getenv("FRAGTIDE_DESKTOP"), std::string("1"));
  ::unsetenv("FRAGTIDE_DIALOG_LOG");
}

// The GTK host, watched: what the launcher asks of it, and the addresses its window loads.
class WatchedHost : public platform::WindowHost {
 public:
  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& options) override {
    created.push_back(options);
    window = real_->create_window(options);
    window->on_loaded([this] {
      std::lock_guard lock(mutex);
      loaded.push_back(window->current_url());
    });
    return window;
  }
  void start(const platform::HostStart& start) override {
    started = start;
    platform::HostStart watched = start;
    watched.background = [this, start] {
      // The program's own background work (the return-to-window loop) runs until the program
      // stops it at shutdown, so it runs beside the look.
      std::thread program_background;
      if (start.background) program_background = std::thread(start.background);
      try {
        sign_in_and_look();
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      // Then the program is told to end, as a session would.
      ::kill(::getpid(), SIGTERM);
      if (program_background.joinable()) program_background.join();
    };
    real_->start(watched);
  }
  std::size_t loads() {
    std::lock_guard lock(mutex);
    return loaded.size();
  }
  bool seen(const std::string& path) {
    std::lock_guard lock(mutex);
    for (const auto& url : loaded)
      if (url.ends_with(path)) return true;
    return false;
  }

  std::vector<platform::WindowOptions> created;
  platform::HostStart started;
  std::mutex mutex;
  std::vector<std::string> loaded;
  std::string dashboard_after_sign_in;
  Json notice_status;
  bool export_offered = false;

 private:
  // Signed out, the dashboard's script goes on to the login page. A creator registered from the
  // page (its session cookie lands in the window) then sees the dashboard itself.
  void sign_in_and_look() {
    for (int i = 0; i < 600 && !seen("/login"); ++i) std::this_thread::sleep_for(50ms);
    window->evaluate(
        "fetch('/api/auth/register', {method: 'POST', headers: {'Content-Type': 'application/json'},"
        " body: JSON.stringify({email: 'desk@example.com', password: 'password123', name: 'Desk'})})"
        ".then(r => window.__registered = r.status); 0");
    Json status;
    for (int i = 0; i < 200 && status.is_null(); ++i) {
      std::this_thread::sleep_for(50ms);
      status = window->evaluate("window.__registered ?? null");
    }
    EXPECT_EQ(status, 200);
    const std::size_t before = loads();
    window->evaluate("location.href = '/dashboard'; 0");
    for (int i = 0; i < 200 && loads() == before; ++i) std::this_thread::sleep_for(50ms);
    // Signed in, the page shows the board with the creator's state; signed out, it would have
    // gone on to the login page instead.
    Json board;
    for (int i = 0; i < 200 && board != true; ++i) {
      std::this_thread::sleep_for(50ms);
      try {
        board = window->evaluate("document.getElementById('board')?.hidden === false");
      } catch (const platform::WindowError&) {
        // Between two pages.
      }
    }
    EXPECT_EQ(board, true) << "the dashboard did not show the signed-in board";
    dashboard_after_sign_in = window->current_url();
    // The notice window runs beside the dashboard, as the notice settings report it, and the
    // page is offered the gallery export.
    window->evaluate(
        "fetch('/api/game-notifications').then(r => r.json()).then(j => window.__native = j.native); 0");
    for (int i = 0; i < 200 && notice_status.is_null(); ++i) {
      std::this_thread::sleep_for(50ms);
      notice_status = window->evaluate("window.__native ?? null");
    }
    export_offered = window->evaluate("typeof window.fragtide?.save_gallery_png") == "function";
    testing::XDisplay x;
    if (auto shown = x.wait_for_window("MIRVO STREAM  |  FRAGTIDE", 5s))
      x.save_png(*shown, fs::path(FRAGTIDE_DESKTOP_ARTIFACTS) / "dashboard_signed_in.png");
  }

  std::unique_ptr<platform::WindowHost> real_ = desktop::gtk_window_host();
  std::shared_ptr<platform::Window> window;
};

TEST(StreamLauncher, MainWindowOpensTheDashboardWithTheHostTextsAndTheOperatorMenu) {
  testing::TempDir folder;
  const std::uint16_t port = free_port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port);
  desktop::LauncherOptions options;
  options.env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_PORT") return std::to_string(port);
    if (name == "FRAGTIDE_DATA_DIR") return (folder.path() / "data").string();
    return std::nullopt;
  };
  options.check_runtime = [] { return true; };
  // The host goes with the launcher's shutdown: what it saw is copied out as it goes.
  std::vector<platform::WindowOptions> created;
  std::vector<std::string> loaded;
  std::string dashboard;
  Json notice_status;
  bool export_offered = false;
  Json texts;
  std::vector<platform::Menu> menus;
  options.make_host = [&]() -> std::unique_ptr<platform::WindowHost> {
    struct Copying : WatchedHost {
      std::function<void(Copying&)> report;
      ~Copying() override { report(*this); }
    };
    auto made = std::make_unique<Copying>();
    made->report = [&](Copying& seen) {
      created = seen.created;
      loaded = seen.loaded;
      dashboard = seen.dashboard_after_sign_in;
      notice_status = seen.notice_status;
      export_offered = seen.export_offered;
      texts = seen.started.texts;
      menus = seen.started.menus;
    };
    return made;
  };

  EXPECT_EQ(desktop::run_stream_launcher(options), 0);
  ASSERT_EQ(created.size(), 1u);
  const auto& window = created[0];
  EXPECT_EQ(window.title, "MIRVO STREAM  |  FRAGTIDE");
  EXPECT_EQ(window.url, url + "/dashboard");
  EXPECT_EQ(std::tie(window.width, window.height, window.min_width, window.min_height),
            std::make_tuple(1360, 900, 1040, 700));
  EXPECT_EQ(window.background, "#f7f5ff");
  EXPECT_TRUE(window.confirm_close);
  // The dashboard loaded first; signed out, its script went on to the login page; signed in,
  // it stays.
  ASSERT_GE(loaded.size(), 3u);
  EXPECT_EQ(loaded[0], url + "/dashboard");
  EXPECT_EQ(loaded[1], url + "/login");
  EXPECT_EQ(dashboard, url + "/dashboard");
  EXPECT_EQ(notice_status.value("running", false), true) << notice_status.dump();
  EXPECT_EQ(notice_status.value("error", "?"), "") << notice_status.dump();
  EXPECT_TRUE(export_offered);
  EXPECT_EQ(texts.value("confirm_close_title", ""), "確認");
  EXPECT_EQ(texts.value("yes", ""), "はい");
  ASSERT_EQ(menus.size(), 1u);
  EXPECT_EQ(menus[0].title, "運営");
  ASSERT_EQ(menus[0].actions.size(), 1u);
  EXPECT_EQ(menus[0].actions[0].label, "MIRVO ADMIN：運営者ログイン");
  EXPECT_TRUE(desktop::port_free("127.0.0.1", port));
}

// --- the program itself ---------------------------------------------------------------------

// mirvo-stream started as its own process, killed (by its id) if a test leaves it running.
class Program {
 public:
  // `env` replaces variables of this process's environment; an empty value removes one. Standard
  // error goes to `errors` when given.
  Program(const fs::path& binary, const std::vector<std::pair<std::string, std::string>>& env,
          const fs::path& errors = {}) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) entries.push_back(entry);
    }
    for (const auto& [name, value] : env)
      if (!value.empty()) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string path = binary.string();
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int failed = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + path);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int number) { ::kill(pid_, number); }
  // The exit status, or nothing while it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::pair<std::string, std::string>> program_env(const fs::path& folder, std::uint16_t port) {
  return {{"FRAGTIDE_PORT", std::to_string(port)},
          {"FRAGTIDE_DATA_DIR", (folder / "data").string()},
          {"FRAGTIDE_RESOURCES", FRAGTIDE_SOURCE_RESOURCES},
          {"FRAGTIDE_DIALOG_LOG", (folder / "dialogs.log").string()}};
}

TEST(MirvoStream, PortInUseShowsThePortMessageAndTouchesNoData) {
  testing::TempDir folder;
  Listener other;
  Program program(MIRVO_STREAM_BIN, program_env(folder.path(), other.port()));
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_EQ(read_text(folder.path() / "dialogs.log"),
            "MIRVO STREAM: ローカルポート " + std::to_string(other.port()) +
                " は既に使用されています。\nMIRVO STREAMが既に起動していないか確認してください。\n");
  EXPECT_FALSE(fs::exists(folder.path() / "data"));
}

TEST(MirvoStream, WithoutADisplayBoxesBecomeLinesOnStandardError) {
  testing::TempDir folder;
  Listener other;
  auto env = program_env(folder.path(), other.port());
  env.emplace_back("FRAGTIDE_DIALOG_LOG", "");
  env.emplace_back("DISPLAY", "");
  env.emplace_back("WAYLAND_DISPLAY", "");
  Program program(MIRVO_STREAM_BIN, env, folder.path() / "stderr");
  EXPECT_EQ(program.wait(20s), 1);
  EXPECT_NE(read_text(folder.path() / "stderr")
                .find("MIRVO STREAM: ローカルポート " + std::to_string(other.port()) +
                      " は既に使用されています。\nMIRVO STREAMが既に起動していないか確認してください。\n"),
            std::string::npos)
      << read_text(folder.path() / "stderr");
}

bool health_ok(std::uint16_t port) {
  try {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    request.timeout = 2s;
    return net::http_request(request).status == 200;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(MirvoStream, DashboardShowsMenuStartsTheOperatorProgramAndClosingStopsTheService) {
  testing::XDisplay x;
  testing::TempDir folder;
  // The program looks for mirvo-admin beside its own executable: a copy of it with a stand-in
  // that records that it ran, with which arguments and in which session.
  const fs::path bin = folder.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(MIRVO_STREAM_BIN, bin / "mirvo-stream");
  const fs::path marker = folder.path() / "admin-started";
  {
    std::ofstream admin(bin / "mirvo-admin");
    admin << "#!/bin/sh\necho \"$# $(ps -o sid= -p $$)\" > '" << marker.string() << ".tmp'\nmv '" << marker.string()
          << ".tmp' '" << marker.string() << "'\n";
  }
  fs::permissions(bin / "mirvo-admin", fs::perms::owner_all);
  const std::uint16_t port = free_port();
  Program program(bin / "mirvo-stream", program_env(folder.path(), port));

  const auto window = x.wait_for_window("MIRVO STREAM  |  FRAGTIDE", 60s);
  ASSERT_TRUE(window) << "no dashboard window";
  const testing::Rect frame = x.geometry(*window);
  EXPECT_EQ(frame.width, 1360);
  EXPECT_EQ(frame.height, 900);
  EXPECT_EQ(x.wm_class(*window), std::make_pair(std::string("MIRVO.Stream.Fragtide"), std::string("MIRVO.Stream.Fragtide")));
  // The dashboard paints over the window's background colour (#f7f5ff) below the menu bar.
  const testing::Rect page{0, 60, frame.width, frame.height - 60};
  const auto shown_by = std::chrono::steady_clock::now() + 60s;
  while (x.share_unlike(*window, page, 0xf7f5ff) < 0.05 && std::chrono::steady_clock::now() < shown_by)
    std::this_thread::sleep_for(100ms);
  // The rest of the first page (signed out, the dashboard goes on to the login page): until a
  // painted page stops changing.
  for (double last = -1, now = x.share_unlike(*window, page, 0xf7f5ff);
       (now < 0.05 || now != last) && std::chrono::steady_clock::now() < shown_by;
       now = x.share_unlike(*window, page, 0xf7f5ff)) {
    last = now;
    std::this_thread::sleep_for(200ms);
  }
  x.save_png(*window, fs::path(FRAGTIDE_DESKTOP_ARTIFACTS) / "dashboard.png");
  ASSERT_GE(x.share_unlike(*window, page, 0xf7f5ff), 0.05) << "the dashboard never painted";
  EXPECT_TRUE(health_ok(port));

  // 運営 → MIRVO ADMIN：運営者ログイン (the menu's first and only action).
  x.focus(*window);
  x.click(frame.x + 20, frame.y + 12);
  ASSERT_TRUE(x.wait_for_popup(10s)) << "the menu did not open";
  x.key("Down");
  x.key("Return");
  const auto started_by = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(marker) && std::chrono::steady_clock::now() < started_by) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(marker)) << "the operator program was not started";
  std::istringstream started(read_text(marker));
  int arguments = -1;
  long session = 0;
  started >> arguments >> session;
  EXPECT_EQ(arguments, 0);
  EXPECT_NE(session, ::getsid(0)) << "started in a session of its own";

  // Closing asks first: No keeps everything running.
  x.request_close(*window);
  auto confirm = x.wait_for_window("確認", 10s);
  ASSERT_TRUE(confirm) << "no confirmation on close";
  x.focus(*confirm);
  ASSERT_EQ(x.focused(), *confirm);
  x.key("Escape");
  const auto answered_by = std::chrono::steady_clock::now() + 10s;
  while (x.exists(*confirm) && std::chrono::steady_clock::now() < answered_by) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(x.exists(*confirm)) << "the question was not answered";
  EXPECT_TRUE(x.exists(*window));
  EXPECT_EQ(program.wait(0ms), std::nullopt);
  EXPECT_TRUE(health_ok(port));

  // Yes (the default answer) closes the window; the program stops the service and ends with 0.
  x.request_close(*window);
  confirm = x.wait_for_window("確認", 10s);
  ASSERT_TRUE(confirm);
  x.focus(*confirm);
  ASSERT_EQ(x.focused(), *confirm);
  x.key("Return");
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(program.wait(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 13s) << "3 s graceful period, 10 s for the server";
  EXPECT_TRUE(desktop::port_free("127.0.0.1", port)) << "the service still listens";
  EXPECT_EQ(read_text(folder.path() / "dialogs.log"), "");
}

TEST(MirvoStream, TerminationSignalClosesTheWindowAndStopsInOrder) {
  testing::XDisplay x;
  testing::TempDir folder;
  const std::uint16_t port = free_port();
  Program program(MIRVO_STREAM_BIN, program_env(folder.path(), port));
  ASSERT_TRUE(x.wait_for_window("MIRVO STREAM  |  FRAGTIDE", 60s));
  EXPECT_TRUE(health_ok(port));
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(15s), 0);
  EXPECT_TRUE(desktop::port_free("127.0.0.1", port));
}

}  // namespace
}  // namespace fragtide
