#include "host/service_host.hpp"

#include <charconv>
#include <future>
#include <iostream>
#include <thread>

#include "common/log.hpp"
#include "platform/browser.hpp"
#include "platform/process.hpp"

namespace fragtide::host {
namespace {

constexpr const char* kLogger = "fragtide.host";

std::uint16_t port_from_text(const std::string& name, const std::string& text) {
  unsigned port = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, port);
  if (error == std::errc() && stop == end && port <= 65535) return static_cast<std::uint16_t>(port);
  throw SettingsError(name + " must be a whole number from 0 to 65535");
}

}  // namespace

void open_dashboard(const std::string& address, const std::function<bool(const std::string&)>& open,
                    std::ostream& out) {
  if (!open(address)) out << "ブラウザを開けませんでした。ダッシュボード: " << address << std::endl;
}

ListenSettings listen_settings(const EnvLookup& env, const std::string& prefix,
                               std::uint16_t default_port, bool default_browser) {
  ListenSettings settings;
  settings.port = default_port;
  settings.open_browser = default_browser;
  if (auto port = env(prefix + "_PORT")) settings.port = port_from_text(prefix + "_PORT", *port);
  if (auto host = env(prefix + "_HOST")) settings.host = *host;
  if (auto browser = env(prefix + "_BROWSER")) settings.open_browser = *browser == "1";
  return settings;
}

ServiceHost::ServiceHost(HostOptions options, Factory make_program)
    : options_(std::move(options)), make_program_(std::move(make_program)) {}

ServiceHost::~ServiceHost() { stop(); }

std::uint16_t ServiceHost::start() {
  platform::raise_descriptor_limit();
  platform::return_large_buffers();
  program_ = make_program_();
  web::ServerOptions server_options = options_.server;
  server_options.host = options_.listen.host;
  server_options.port = options_.listen.port;
  server_ = std::make_unique<web::Server>(program_->app(), server_options);
  try {
    port_ = server_->start();
  } catch (...) {
    server_.reset();
    program_.reset();
    throw;
  }

  // The banner names the address that really serves, so a free port chosen at start is visible.
  const std::string address = "http://127.0.0.1:" + std::to_string(port_);
  std::cout << "\n " << options_.title << " STARTED: " << address << "\n" << std::endl;
  if (options_.listen.open_browser) {
    // Detached: it must not keep the program alive, and a browser that is slow to start must not
    // hold up the shutdown.
    std::thread([address, delay = options_.browser_delay] {
      std::this_thread::sleep_for(delay);
      open_dashboard(address, platform::open_browser, std::cout);
    }).detach();
  }
  return port_;
}

bool ServiceHost::stop() {
  std::lock_guard guard(stop_mutex_);
  if (!server_) {
    program_.reset();
    return true;
  }
  // Steps 1-3 (accepting, requests in flight, stop hooks) are the server's graceful stop; it runs
  // on a thread of its own so that the host can bound the wait.
  auto done = std::make_shared<std::promise<void>>();
  auto stopped = done->get_future();
  std::thread([server = server_.get(), done] {
    try {
      server->stop();
      done->set_value();
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  }).detach();
  if (stopped.wait_for(options_.stop_bound) != std::future_status::ready) {
    log::error(kLogger, "the server did not stop within " +
                            std::to_string(options_.stop_bound.count()) + " s");
    // Threads may still use the program: leave it (and the server) open rather than free
    // memory under them; the process is about to end.
    (void)server_.release();
    (void)program_.release();
    return false;
  }
  try {
    stopped.get();
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("server stop failed: ") + e.what());
  }
  server_.reset();
  // Step 4: nothing reaches the stores any more.
  program_.reset();
  return true;
}

bool ServiceHost::serving() const { return server_ && server_->running(); }

int ServiceHost::run() {
  // Taken before any other thread exists (the Linux form blocks the stop signals for every
  // thread started from here on).
  platform::StopRequests stop_requests;
  try {
    start();
  } catch (const std::exception& e) {
    log::error(kLogger, std::string("start-up failed: ") + e.what());
    return 1;
  }
  stop_requests.wait();
  const bool stopped = stop();
  stop_requests.finished();
  return stopped ? 0 : 1;
}

}  // namespace fragtide::host
