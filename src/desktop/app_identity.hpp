#pragma once
// Who the desktop programs are to the desktop: the application ids that group each program's
// windows under one entry, and the program icon on every window.
#include <filesystem>

#include "platform/window_host.hpp"

namespace fragtide::desktop {

inline constexpr const char* MAIN_ID = "MIRVO.Stream.Fragtide";  // the stream program
inline constexpr const char* ADMIN_ID = "MIRVO.Stream.Admin";    // the operator program

// Gives the window the program icon (assets/MIRVO_STREAM_App_Icon.ico in the resource folder,
// 64 × 64) just before it is first shown. The file is read then, so a missing icon costs only
// the icon: the window still opens.
void bind_window_icon(platform::Window& window, const std::filesystem::path& resources);

}  // namespace fragtide::desktop
