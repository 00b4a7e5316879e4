#pragma once
// Start-up and shutdown of one serving program (the stream service and the admin service):
// where it listens, building the program (its stores, its web application and every subsystem
// installed on it), serving it on a web::Server, the start-up banner with the real address,
// SIGINT/SIGTERM, and the shutdown order with its bounds.
//
// Shutdown order, each step bounded:
//   1. stop accepting connections and close the live streams;
//   2. finish the requests in flight (the server's graceful period);
//   3. run the application's stop hooks: background workers (the receivers) stop, each finishing
//      the unit of work it is in;
//   4. close the program: its stores are closed last, when nothing can reach them any more.
// The host is used from one thread (the program's main thread); stop() may also come from a
// signal thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include "common/env.hpp"
#include "web/app.hpp"
#include "web/server.hpp"

namespace fragtide::host {

// A program the host serves: built by the host's factory, destroyed by the host after the server
// has stopped. Destruction closes the program's stores.
class Program {
 public:
  virtual ~Program() = default;
  virtual web::App& app() = 0;
};

// Where the server listens and whether a browser is opened on it, read from three environment
// variables (<prefix>_PORT, <prefix>_HOST, <prefix>_BROWSER).
struct ListenSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool open_browser = false;
};

// Thrown when an environment variable has a value the host cannot use; the message names it.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PORT: a whole number from 0 to 65535 (0 picks a free port); HOST: any text, default
// 127.0.0.1; BROWSER: exactly "1" opens the browser (default_browser when unset).
ListenSettings listen_settings(const EnvLookup& env, const std::string& prefix,
                               std::uint16_t default_port, bool default_browser);

// Opens the dashboard at `address` with `open`; when no browser can be opened, says in one line
// on `out` where the dashboard is, so a machine without a desktop still tells the user.
void open_dashboard(const std::string& address, const std::function<bool(const std::string&)>& open,
                    std::ostream& out);

struct HostOptions {
  std::string title;                    // in the banner: " <title> STARTED: http://127.0.0.1:<port>"
  ListenSettings listen;
  web::ServerOptions server;            // thread name, workers, limits (host and port are taken from `listen`)
  std::chrono::seconds browser_delay{2};
  std::chrono::seconds stop_bound{10};  // longest wait for steps 1-3 before the host gives up
};

class ServiceHost {
 public:
  using Factory = std::function<std::unique_ptr<Program>()>;

  ServiceHost(HostOptions options, Factory make_program);
  ~ServiceHost();  // stops if still serving
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Builds the program, binds, runs the start hooks, prints the banner and (when asked) opens the
  // browser after the delay. Returns the bound port. Start-up failures throw; nothing stays open.
  std::uint16_t start();
  // The shutdown order above. Idempotent; safe from any thread but the server's own. False when
  // the server did not stop within stop_bound: the program is then left open (threads may still
  // use its stores) and the caller should end the process.
  bool stop();
  // start(), then serve until SIGINT or SIGTERM, then stop(). The exit status of the program:
  // 0 after a clean stop, 1 when start-up failed or the shutdown overran its bound.
  int run();

  std::uint16_t port() const { return port_; }
  // Started and not yet stopped (the server may also have ended on its own).
  bool serving() const;
  Program* program() { return program_.get(); }

 private:
  HostOptions options_;
  Factory make_program_;
  std::mutex stop_mutex_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace fragtide::host
