#pragma once
// A real stream service for benchmarks: in-process, on a loopback port chosen by the system,
// with a fresh data folder under the temporary directory.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "stream/stream_service.hpp"
#include "web/server.hpp"

namespace fragtide::bench {

struct LocalService {
  explicit LocalService(const std::string& name,
                        const std::function<void(service::ServiceOptions&)>& configure = {}) {
    const auto data = std::filesystem::temp_directory_path() / ("fragtide-bench-" + name);
    std::filesystem::remove_all(data);
    service::ServiceOptions options;
    options.env = [data](const std::string& key) -> std::optional<std::string> {
      if (key == "FRAGTIDE_DATA_DIR") return data.string();
      return std::nullopt;
    };
    if (configure) configure(options);
    service = std::make_unique<service::StreamService>(options);
    web::ServerOptions server_options;
    server_options.port = 0;
    server = std::make_unique<web::Server>(service->app(), server_options);
    port = server->start();
  }
  ~LocalService() { server->stop(); }

  std::unique_ptr<service::StreamService> service;
  std::unique_ptr<web::Server> server;
  std::uint16_t port = 0;
};

}  // namespace fragtide::bench
