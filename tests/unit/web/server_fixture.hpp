#pragma once
// A real server on 127.0.0.1 with a free port, for the socket-level tests.
#include <memory>

#include "web/app.hpp"
#include "web/server.hpp"

namespace fragtide::web {

struct RunningServer {
  explicit RunningServer(App& app, ServerOptions options = {}) {
    options.port = 0;
    options.workers = 2;
    server = std::make_unique<Server>(app, options);
    port = server->start();
  }
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
};

}  // namespace fragtide::web
