#pragma once
#include <string>

namespace fragtide::platform {

// Opens the URL in the user's default web browser without waiting for it. False when no browser
// opener could be started (the caller carries on; the address is printed anyway).
bool open_browser(const std::string& url);

}  // namespace fragtide::platform
