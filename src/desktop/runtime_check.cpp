#include "desktop/runtime_check.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/browser.hpp"
#include "platform/desktop_dialogs.hpp"

namespace fragtide::desktop {
namespace {

bool executable(const std::filesystem::path& file) {
  return std::filesystem::is_regular_file(file) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> webview2_version(const std::filesystem::path& helpers) {
  const unsigned major = webkit_get_major_version();
  if (major == 0) return std::nullopt;
  if (!executable(helpers / "WebKitWebProcess") || !executable(helpers / "WebKitNetworkProcess"))
    return std::nullopt;
  return std::to_string(major) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

std::optional<std::string> webview2_version() { return webview2_version(FRAGTIDE_WEBKIT_HELPERS); }

bool ensure_webview2(const std::filesystem::path& helpers, const std::string& download_page) {
  if (webview2_version(helpers)) return true;
  if (platform::ask_yes_no("MIRVO STREAM：WebView2が必要です",
                           "Microsoft Edge WebView2 Runtimeが見つかりません。\n"
                           "公式ダウンロードページを開きますか？\n"
                           "インストール後にMIRVO STREAMを起動し直してください。"))
    platform::open_browser(download_page);
  return false;
}

bool ensure_webview2(const std::string& download_page) {
  return ensure_webview2(FRAGTIDE_WEBKIT_HELPERS, download_page);
}

}  // namespace fragtide::desktop
