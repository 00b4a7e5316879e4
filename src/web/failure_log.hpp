#pragma once
// One error line for a failure the web layer swallowed. Only the exception's type is named:
// messages may carry payloads, tokens or passwords.
#include <string_view>

namespace fragtide::web {

// Call from inside a catch block.
void log_current_failure(std::string_view what);

}  // namespace fragtide::web
