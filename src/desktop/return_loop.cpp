#include "desktop/return_loop.hpp"

#include <chrono>
#include <exception>

namespace fragtide::desktop {
namespace {

constexpr std::chrono::milliseconds kWait{250};

void bring_forward(platform::Window& window) {
  if (window.evaluate("location.pathname") == "/login")
    window.evaluate("location.replace('/login?email_confirmation=returned')");
  window.restore_and_show();
}

// Clears the bridge however the loop ends.
struct Unavailable {
  platform::WindowBridge& bridge;
  ~Unavailable() { bridge.set_available(false); }
};

}  // namespace

void receive_returns(platform::Window& window, platform::WindowBridge& bridge, const std::atomic<bool>& stopped) {
  bridge.set_available(true);
  const Unavailable on_exit{bridge};
  while (!stopped) {
    if (!bridge.take_return(kWait)) continue;
    if (stopped) break;  // a request that comes while the program stops is dropped
    try {
      bring_forward(window);
    } catch (const std::exception&) {
      // The window is closing or its page failed the script: nothing to bring forward now.
    }
  }
}

}  // namespace fragtide::desktop
