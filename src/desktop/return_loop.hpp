#pragma once
// The desktop side of the window bridge: while the main window runs, the service may ask it to
// come forward (after an e-mail confirmation in the browser). Runs on the window host's
// background thread; the window calls are carried over to the window's own thread by the host.
#include <atomic>

#include "platform/window_bridge.hpp"
#include "platform/window_host.hpp"

namespace fragtide::desktop {

// Marks the bridge available and, until `stopped` is set, takes each return request (waiting
// 0.25 s at a time): a window on the login page is first sent to the page that says the user came
// back from the confirmation, then the window is restored and shown. A failing window call is
// skipped. On the way out the bridge is marked unavailable and a pending request dropped.
void receive_returns(platform::Window& window, platform::WindowBridge& bridge, const std::atomic<bool>& stopped);

}  // namespace fragtide::desktop
