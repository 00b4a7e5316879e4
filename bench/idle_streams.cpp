// Holds N idle public streams open against a running service for a while (used by scripts/bench
// to measure the service's CPU use with idle overlays). Usage: idle_streams PORT KEY N SECONDS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/test_client.hpp"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string key = argv[2];
  const int n = std::atoi(argv[3]);
  const int seconds = std::atoi(argv[4]);
  std::vector<std::unique_ptr<fragtide::testing::TestWebSocket>> sockets;
  for (int i = 0; i < n; ++i) {
    sockets.push_back(fragtide::testing::TestWebSocket::connect(port, "/api/live/" + key));
    sockets.back()->read(2s);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return 0;
}
