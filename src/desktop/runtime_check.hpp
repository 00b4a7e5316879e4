#pragma once
// Whether the web engine the windows need is usable here: the WebKitGTK library this program
// runs with and its helper processes, which are installed apart from the library. Without them
// the user is told what is missing and offered the engine's download page, and the program ends.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fragtide::desktop {

// The page offered when the engine is missing.
inline constexpr const char* WEBVIEW2_URL = "https://webkitgtk.org/";

// The engine's version ("2.50.6") when the library is loaded and its web and network process
// helpers are present in `helpers` (default: the folder this build's WebKitGTK uses); nothing
// otherwise.
std::optional<std::string> webview2_version();
std::optional<std::string> webview2_version(const std::filesystem::path& helpers);

// What keeps the engine from running, one Japanese line each ("WebKitNetworkProcess（ありません）");
// empty when it is usable.
std::vector<std::string> missing_engine_parts(const std::filesystem::path& helpers);

// The question box shown when the engine is missing: its title and text.
struct MissingEngineBox {
  std::string title;
  std::string message;
};
MissingEngineBox missing_engine_box(const std::filesystem::path& helpers);

// True when the engine is usable. Otherwise asks the user (question box) whether to open
// `download_page` in the browser, opens it on Yes, and returns false either way.
bool ensure_webview2(const std::string& download_page = WEBVIEW2_URL);
bool ensure_webview2(const std::filesystem::path& helpers, const std::string& download_page);

}  // namespace fragtide::desktop
