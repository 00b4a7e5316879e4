// Stand-alone run of the stream service: its subsystems on the service host, serving until the
// operator stops it (SIGINT or SIGTERM; on Windows Ctrl+C, Ctrl+Break or closing the console).
#include <iostream>

#include "host/service_host.hpp"
#include "platform/process.hpp"
#include "stream/stream_service.hpp"
#include "stream/stream_subsystems.hpp"

int main() {
  using namespace fragtide;
  platform::use_utf8_console();
  const EnvLookup env = process_environment();
  try {
    host::ServiceHost host(service::stream_host_options(env), [&env] {
      service::ServiceOptions options;
      options.env = env;
      options.subsystems = stream::stream_subsystems();
      return std::make_unique<service::StreamService>(std::move(options));
    });
    return host.run();
  } catch (const host::SettingsError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
