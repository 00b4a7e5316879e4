// The admin service without a window, for a deployed server or a scripted demo: configuration
// from the environment, serving until the operator stops it (SIGINT or SIGTERM; on Windows Ctrl+C,
// Ctrl+Break or closing the console). With --demo it runs the local
// demonstration on fictitious data and prints its one-time code on standard output.
#include <cstring>
#include <iostream>

#include "common/crypto.hpp"
#include "host/service_host.hpp"
#include "mirvo_admin/config.hpp"
#include "mirvo_admin/server.hpp"
#include "platform/process.hpp"

namespace {

constexpr const char* kUsage =
    "usage: mirvo-admin-service [--demo]\n"
    "  --demo  Synthetic local data only; not identity verification\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace fragtide;
  platform::use_utf8_console();
  bool demo = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--demo") == 0) {
      demo = true;
    } else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::cout << "MIRVO ADMIN service\n" << kUsage;
      return 0;
    } else {
      std::cerr << kUsage << "mirvo-admin-service: unknown option " << argv[i] << "\n";
      return 2;
    }
  }
  const EnvLookup env = process_environment();
  try {
    host::HostOptions options;
    options.title = "MIRVO ADMIN";
    options.listen = host::listen_settings(env, "MIRVO_ADMIN", 8800, false);
    options.server.thread_name = "mirvo-admin-local";
    options.server.check_host = false;  // the application checks Host against its base_url
    options.server.graceful = std::chrono::milliseconds(3000);

    mirvo_admin::AdminConfig config =
        mirvo_admin::from_env(mirvo_admin::data_directory(env) / mirvo_admin::kStoreFile, env);
    if (!env("MIRVO_ADMIN_BASE_URL")) {
      // The origin pages are served from, so that the Origin check of writes matches it.
      const std::string& host = options.listen.host;
      const bool ipv6 = host.find(':') != std::string::npos;
      config.base_url = "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(options.listen.port);
    }
    if (demo) {
      config.offline_demo = true;
      config.demo_code = crypto::b64url(crypto::random_bytes(32));
      std::cout << "demo code: " << config.demo_code << std::endl;
    }
    host::ServiceHost host(options, [config] { return mirvo_admin::create_app(config); });
    return host.run();
  } catch (const host::SettingsError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }
}
