#include "platform/browser.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include "platform/windows/wide.hpp"

namespace fragtide::platform {

bool open_browser(const std::string& url) {
  // The shell opens whatever it is given (a program, a document); only web addresses go there.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return false;
  // The shell's handlers may use COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring wide = windows::widen(url);
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (SUCCEEDED(com)) CoUninitialize();
  // Values above 32 mean the default browser took the address.
  return result > 32;
}

}  // namespace fragtide::platform
