#pragma once
// UTF-8 inside, UTF-16 at every Windows call: the two conversions and the text of a Windows error
// code, for the Windows forms of the platform facilities.
#include <windows.h>

#include <string>
#include <string_view>

namespace fragtide::platform::windows {

std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// The system's own message for `code` (GetLastError's value), in UTF-8, without the line break.
std::string error_text(DWORD code);

}  // namespace fragtide::platform::windows
