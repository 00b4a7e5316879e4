#pragma once
// The Linux window host: GTK 3 windows that show their page in a WebKitGTK 4.1 web view.
#include <memory>

#include "platform/window_host.hpp"

namespace fragtide::desktop {

// Connects to the display (GTK is initialised on the calling thread, which must then call
// start()). Without a display the host is still made; start() throws platform::WindowError.
std::unique_ptr<platform::WindowHost> gtk_window_host();

}  // namespace fragtide::desktop
