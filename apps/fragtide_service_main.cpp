// Stand-alone run of the stream service: its subsystems on the service host, serving until
// SIGINT or SIGTERM.
#include <iostream>

#include "host/service_host.hpp"
#include "stream/stream_service.hpp"
#include "stream/stream_subsystems.hpp"

int main() {
  using namespace fragtide;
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
