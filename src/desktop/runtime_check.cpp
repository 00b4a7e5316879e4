/*
 * Decides whether WebKitGTK can run by asking the library for its version and looking for its
 * helper programs in a folder. missing_engine_parts holds the whole test: webview2_version gives a
 * version only when that list is empty, and missing_engine_box puts the same list into its text.
 * ensure_webview2 ties them together for the launcher. No result is kept, so each call looks at
 * the disk again.
 */
#include "desktop/runtime_check.hpp"

#include <unistd.h>
#include <webkit2/webkit2.h>

#include "platform/browser.hpp"
#include "platform/desktop_dialogs.hpp"

namespace fragtide::desktop {
namespace {

// The programs WebKitGTK starts for every page; the library alone shows nothing without them.
constexpr const char* kHelpers[] = {"WebKitWebProcess", "WebKitNetworkProcess"};

// These functions report the library loaded at run time, which may be newer than the headers used
// for the build.
std::string library_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace

std::vector<std::string> missing_engine_parts(const std::filesystem::path& helpers) {
  std::vector<std::string> missing;
  if (webkit_get_major_version() == 0) missing.push_back("WebKitGTKライブラリ（読み込めません）");
  for (const char* name : kHelpers) {
    const auto file = helpers / name;
    std::error_code ec;
    // With `ec` a folder that cannot be read does not throw; its helper is listed as absent.
    // Execute permission is tested only for a file that was found.
    if (!std::filesystem::is_regular_file(file, ec))
      missing.push_back(std::string(name) + "（ありません）");
    else if (::access(file.c_str(), X_OK) != 0)
      missing.push_back(std::string(name) + "（実行できません）");
  }
  return missing;
}

std::optional<std::string> webview2_version(const std::filesystem::path& helpers) {
  if (!missing_engine_parts(helpers).empty()) return std::nullopt;
  return library_version();
}

std::optional<std::string> webview2_version() { return webview2_version(FRAGTIDE_WEBKIT_HELPERS); }

MissingEngineBox missing_engine_box(const std::filesystem::path& helpers) {
#ifdef _WIN32
  // The Windows form checks the WebView2 runtime.
  (void)helpers;
  return {"MIRVO STREAM：WebView2が必要です",
          "Microsoft Edge WebView2 Runtimeが見つかりません。\n"
          "公式ダウンロードページを開きますか？\n"
          "インストール後にMIRVO STREAMを起動し直してください。"};
#else
  std::string parts;
  // Two absent helpers are joined into one line with "、" between them.
  for (const auto& part : missing_engine_parts(helpers)) parts += (parts.empty() ? "" : "、") + part;
  return {"MIRVO STREAM：WebKitGTKが必要です",
          "この環境のWebKitGTK（" + library_version() + "）で次のものを使えません：" + parts + "\n" +
              "場所：" + helpers.string() + "\n" +
              "WebKitGTKの公式ページを開きますか？\n"
              "WebKitGTKを入れ直してからMIRVO STREAMを起動し直してください。"};
#endif
}

// run_stream_launcher ends with code 1 on false, before it sets up the service or a window, so an
// engine installed from the page counts from the next start.
bool ensure_webview2(const std::filesystem::path& helpers, const std::string& download_page) {
  if (webview2_version(helpers)) return true;
  const MissingEngineBox box = missing_engine_box(helpers);
  if (platform::ask_yes_no(box.title, box.message)) platform::open_browser(download_page);
  return false;
}

bool ensure_webview2(const std::string& download_page) {
  return ensure_webview2(FRAGTIDE_WEBKIT_HELPERS, download_page);
}

}  // namespace fragtide::desktop
