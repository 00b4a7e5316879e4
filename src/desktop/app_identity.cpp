/*
 * Sets the window's icon just before it shows; a failure is only logged, so the window still
 * opens.
 */
#include "desktop/app_identity.hpp"

#include <exception>
#include <iostream>

namespace fragtide::desktop {

void bind_window_icon(platform::Window& window, const std::filesystem::path& resources) {
  // The hook runs after this call returns, so it owns its copy of the path.
  window.on_before_show([&window, icon = resources / "assets" / "MIRVO_STREAM_App_Icon.ico"] {
    try {
      window.set_icon(icon, 64);
    } catch (const std::exception& e) {
      std::cerr << "window icon not set: " << e.what() << "\n";
    }
  });
}

}  // namespace fragtide::desktop
