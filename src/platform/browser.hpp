#pragma once
#include <string>

namespace fragtide::platform {

// Opens the URL in the user's default web browser. Waits for the opener's answer (it returns at
// once, or keeps running while it shows the page itself) but never for the browser. False when
// the opener could not be started or reported a failure, e.g. no browser on the machine (the
// caller carries on; the address is printed anyway). The opener's own output is discarded.
bool open_browser(const std::string& url);

}  // namespace fragtide::platform
