/*
 * Checks how a service host starts and shuts down, using programs that record their own steps, and
 * how listen settings are read through an environment lookup. In the main test a request handler,
 * the stop hook and the program's destructor append to one mutex-guarded vector, so the order of
 * entries shows the order of shutdown. The port travels the other way: start() returns it, the
 * test stores it, and the stop hook reads it by reference to probe whether the host still accepts.
 * Other tests cover an overrun time bound, a failed bind and the dashboard opener.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "host/service_host.hpp"
#include "support/test_client.hpp"

namespace fragtide::host {
namespace {

using namespace std::chrono_literals;

// Tries a real TCP connect over IPv4 loopback. The error_code overload turns a refused connection
// into false instead of an exception, and the socket closes on return.
bool accepts_connections(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// A program whose steps write to one shared journal: a slow request (a unit of work in flight),
// a background worker stopped by the stop hook, and a store closed when the program goes.
class JournalProgram : public Program {
 public:
  // The port comes by reference because the program is built before start() has returned the
  // number; the hook reads it only when the host stops.
  JournalProgram(std::vector<std::string>& journal, std::mutex& mutex, std::uint16_t& port,
                 std::promise<void>& request_started, std::chrono::milliseconds stop_hook_delay)
      : journal_(journal), mutex_(mutex) {
    // Signals before sleeping, so the test can call stop() while this request is in flight. A
    // promise can be set once, so a test may request /slow only once.
    app_.get("/slow", [this, &request_started](web::Request&) {
      request_started.set_value();
      std::this_thread::sleep_for(300ms);
      write("request finished");
      return web::Response::json(Json{{"ok", true}});
    });
    // The entry is written before the delay, so it is in the journal even when the hook overruns
    // the stop bound.
    app_.on_stop([this, &port, stop_hook_delay] {
      write(accepts_connections(port) ? "worker stopped while accepting" : "worker stopped");
      std::this_thread::sleep_for(stop_hook_delay);
    });
  }
  ~JournalProgram() override { write("store closed"); }
  web::App& app() override { return app_; }

 private:
  // Handler, stop hook and destructor can run on different threads, hence the lock.
  void write(const std::string& entry) {
    std::lock_guard lock(mutex_);
    journal_.push_back(entry);
  }
  std::vector<std::string>& journal_;
  std::mutex& mutex_;
  web::App app_{"test"};
};

HostOptions quiet_options() {
  HostOptions options;
  options.title = "TEST SERVICE";
  options.listen.port = 0;
  options.server.workers = 2;
  return options;
}

TEST(ServiceHost, StopsAcceptingThenFinishesWorkThenStopsWorkersThenClosesTheStore) {
  std::vector<std::string> journal;
  std::mutex mutex;
  std::uint16_t port = 0;
  std::promise<void> request_started;
  // Declared after the journal, mutex, port and promise, so it is destroyed before the objects its
  // program refers to.
  ServiceHost host(quiet_options(), [&] {
    return std::make_unique<JournalProgram>(journal, mutex, port, request_started, 0ms);
  });
  ::testing::internal::CaptureStdout();
  port = host.start();
  const std::string banner = ::testing::internal::GetCapturedStdout();
  // The banner names the port that really serves (a free one here).
  EXPECT_EQ(banner, "\n TEST SERVICE STARTED: http://127.0.0.1:" + std::to_string(port) + "\n\n");

  // get() blocks until the response arrives, so it needs its own thread; waiting on the promise
  // then ensures that stop() meets a running request.
  auto slow = std::async(std::launch::async, [port] { return testing::TestClient(port).get("/slow"); });
  request_started.get_future().wait();
  EXPECT_TRUE(host.stop());
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(journal, (std::vector<std::string>{"request finished", "worker stopped", "store closed"}));
  EXPECT_FALSE(accepts_connections(port));
  EXPECT_EQ(host.program(), nullptr);
  EXPECT_TRUE(host.stop());  // idempotent
}

TEST(ServiceHost, AShutdownThatOverrunsItsBoundLeavesTheStoreOpen) {
  // Leaked on purpose: the overrunning stop hook still runs on after the test body.
  auto* journal = new std::vector<std::string>;
  auto* mutex = new std::mutex;
  auto* port = new std::uint16_t(0);
  auto* request_started = new std::promise<void>;
  HostOptions options = quiet_options();
  options.stop_bound = 1s;
  auto* host = new ServiceHost(options, [=] {
    return std::make_unique<JournalProgram>(*journal, *mutex, *port, *request_started, 3s);
  });
  ::testing::internal::CaptureStdout();
  *port = host->start();
  ::testing::internal::GetCapturedStdout();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(host->stop());
  // The limit lies between the 1 s bound and the 3 s hook delay, so a stop() that waited for the
  // hook would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
  std::lock_guard lock(*mutex);
  EXPECT_EQ(*journal, (std::vector<std::string>{"worker stopped"}));
}

TEST(ServiceHost, StartUpFailuresLeaveNothingOpen) {
  bool closed = false;
  struct Closing : Program {
    explicit Closing(bool& closed) : closed_(closed) {}
    ~Closing() override { closed_ = true; }
    web::App& app() override { return app_; }
    bool& closed_;
    web::App app_{"test"};
  };
  HostOptions options = quiet_options();
  options.listen.host = "203.0.113.1";  // not an address of this machine: binding fails
  ServiceHost host(options, [&] { return std::make_unique<Closing>(closed); });
  EXPECT_THROW(host.start(), std::system_error);
  // Checked while the host still exists, so start() itself must have destroyed the program before
  // throwing.
  EXPECT_TRUE(closed);
}

TEST(ServiceHost, WithoutABrowserOneLineSaysWhereTheDashboardIs) {
  const std::string address = "http://127.0.0.1:8799";
  for (const bool opened : {true, false}) {
    std::string asked;
    std::ostringstream out;
    open_dashboard(address, [&](const std::string& url) { asked = url; return opened; }, out);
    EXPECT_EQ(asked, address);
    EXPECT_EQ(out.str(), opened ? "" : "ブラウザを開けませんでした。ダッシュボード: " + address + "\n");
  }
}

TEST(ListenSettings, ReadsPortHostAndBrowserFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::uint16_t port;
    std::string host;
    bool browser;
  };
  const Case cases[] = {
      {{}, 8799, "127.0.0.1", true},
      {{{"APP_PORT", "0"}, {"APP_BROWSER", "0"}}, 0, "127.0.0.1", false},
      {{{"APP_PORT", "65535"}, {"APP_HOST", "::1"}, {"APP_BROWSER", "yes"}}, 65535, "::1", false},
      {{{"APP_BROWSER", "1"}}, 8799, "127.0.0.1", true},
  };
  for (const auto& c : cases) {
    // Keeps an unset variable (nullopt) apart from an empty one: unset gives the default port,
    // while an empty port is rejected below.
    const EnvLookup env = [&c](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const auto settings = listen_settings(env, "APP", 8799, true);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.host, c.host);
    EXPECT_EQ(settings.open_browser, c.browser);
  }
  // Covers empty text, trailing letters, a sign, one above the maximum, a leading space and a
  // number beyond 32 bits.
  for (const std::string bad : {"", "80a", "-1", "65536", " 80", "99999999999"}) {
    const EnvLookup env = [&bad](const std::string& name) -> std::optional<std::string> {
      if (name == "APP_PORT") return bad;
      return std::nullopt;
    };
    try {
      listen_settings(env, "APP", 8799, true);
      ADD_FAILURE() << "accepted port '" << bad << "'";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "APP_PORT must be a whole number from 0 to 65535");
    }
  }
}

}  // namespace
}  // namespace fragtide::host
