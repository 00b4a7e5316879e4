#pragma once
// HTTP/1.1 + WebSocket server on Beast. One io thread accepts, parses and runs every WebSocket
// coroutine; HTTP handlers run on a worker pool while the connection coroutine awaits them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "web/app.hpp"
#include "web/ws_session_settings.hpp"

namespace fragtide::web {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8799;          // 0 picks a free port
  std::size_t workers = 8;
  std::string thread_name = "fragtide-local-server";
  std::size_t header_limit = 16 * 1024;
  std::size_t ws_message_limit = 1 << 20;
  WsSessionSettings websocket;              // WebSocket handshake and idle timeouts
  std::chrono::seconds read_timeout{30};    // a request must arrive within this
  std::chrono::seconds idle_timeout{75};    // keep-alive connections idle this long are closed
  std::chrono::milliseconds graceful{3000}; // shutdown waits this long for in-flight work
  // Client connections open at once; the next one is answered 503 and closed, so that the
  // store and the receivers always find descriptors. 0: three quarters of the descriptor limit.
  std::size_t max_connections = 0;
  // Answer 421 to a Host header that is not one of the service's own names (web/host_check.hpp).
  // Off only for an application that checks Host against its own public origin.
  bool check_host = true;
};

class Server {
 public:
  Server(App& app, ServerOptions options);
  ~Server();  // stops if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, starts the io thread and the pool, runs the app's start hooks (on the calling thread,
  // once the server is accepting); returns the bound port. Throws std::system_error when the
  // address cannot be bound; a throwing start hook stops the server and is rethrown.
  std::uint16_t start();
  // Blocks until stop() has completed (from any thread).
  void wait();
  // Graceful stop: stop accepting, close WebSocket sessions (1001), let in-flight requests finish
  // within the graceful period, run the stop hooks, stop the io thread and the pool. Idempotent.
  // Called from the server's own threads (an HTTP handler on the pool, a WebSocket handler on
  // the io thread) it cannot wait for itself: it starts the shutdown on a thread of its own and
  // returns at once; wait() then blocks until the shutdown is done.
  void stop();
  std::uint16_t port() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::web
