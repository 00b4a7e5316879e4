// Stand-alone run of the stream service: serves until SIGINT or SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "common/log.hpp"
#include "platform/browser.hpp"
#include "service/stream_service.hpp"
#include "web/server.hpp"

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

}  // namespace

int main() {
  using namespace fragtide;
  // Signals are taken by a dedicated thread; block them everywhere else first.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    service::StreamService service;

    std::cout << "\n MIRVO STREAM STARTED: http://127.0.0.1:8799\n" << std::endl;

    const std::string port_text = env_or("FRAGTIDE_PORT", "8799");
    int port = 0;
    try {
      std::size_t used = 0;
      port = std::stoi(port_text, &used);
      if (used != port_text.size() || port < 0 || port > 65535) throw std::invalid_argument("port");
    } catch (const std::exception&) {
      std::cerr << "FRAGTIDE_PORT must be a whole number from 0 to 65535\n";
      return 2;
    }

    web::ServerOptions options;
    options.host = env_or("FRAGTIDE_HOST", "127.0.0.1");
    options.port = static_cast<std::uint16_t>(port);
    web::Server server(service.app(), options);
    const auto bound = server.start();

    if (env_or("FRAGTIDE_BROWSER", "1") == "1") {
      std::thread([bound] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        platform::open_browser("http://127.0.0.1:" + std::to_string(bound));
      }).detach();
    }

    std::thread([&server, signals] {
      int received = 0;
      sigwait(&signals, &received);
      server.stop();
    }).detach();
    server.wait();
    return 0;
  } catch (const std::exception& e) {
    log::error("fragtide", std::string("start-up failed: ") + e.what());
    return 1;
  }
}
