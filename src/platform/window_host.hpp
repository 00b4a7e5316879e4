#pragma once
// The desktop programs' window host: native windows that show the service's pages, run scripts in
// them, offer the page a few native operations, and a menu bar. The programs depend on this
// interface only; the Linux form (GTK 3 and WebKitGTK, in the desktop library) is made by
// desktop::gtk_window_host().
//
// Threads: create_window and start are called on the main thread; start runs the window loop
// there until the last window has closed. Window operations may be called from any thread; they
// are carried over to the loop's thread and wait for it (so never call them from inside a
// handler that the loop itself runs and waits on, except where a member says so).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"

namespace fragtide::platform {

// A window operation failed: the window is closed, the host is not running, a script threw.
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Native operations that a page's scripts may call. The host offers each under
// `window.fragtide.<name>(argument)` returning a Promise of the result; the call runs on a thread
// of the host's own (never the window loop), so an operation may block on a dialog.
class ScriptInterface {
 public:
  virtual ~ScriptInterface() = default;
  virtual std::vector<std::string> operations() const = 0;
  // The result is handed back to the calling script as JSON. Must not throw.
  virtual Json call(const std::string& operation, const Json& argument) = 0;
};

struct WindowOptions {
  std::string title;
  std::string url;
  int width = 1024;
  int height = 768;
  int min_width = 0;
  int min_height = 0;
  std::string background = "#ffffff";  // "#rrggbb", shown before the page paints
  bool confirm_close = false;           // ask (texts "confirm_close_*") before closing
  std::shared_ptr<ScriptInterface> script_interface;  // may be null
};

struct SaveDialog {
  std::string suggested_name;     // "MIRVO-STREAM-gifts.png"
  std::string filter_label;       // "PNG画像 (*.png)"
  std::string filter_pattern;     // "*.png"
};

class Window {
 public:
  virtual ~Window() = default;
  // Handlers run on the loop's thread: before_show once, just before the window is first shown;
  // loaded each time a page has finished loading. Register before start().
  virtual void on_before_show(std::function<void()> handler) = 0;
  virtual void on_loaded(std::function<void()> handler) = 0;
  // Runs a script in the current page and returns its value as JSON (null for undefined).
  // WindowError when the window is gone, the script throws, or no answer comes within `limit`.
  virtual Json evaluate(const std::string& script,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) = 0;
  // Brings a minimised or hidden window back and raises it.
  virtual void restore_and_show() = 0;
  // The address of the page shown now.
  virtual std::string current_url() = 0;
  // The save-file dialog, modal to this window; blocks until the user chose. Nothing when the
  // user cancelled. Must not be called on the loop's thread.
  virtual std::optional<std::filesystem::path> save_file(const SaveDialog& dialog) = 0;
  // Sets the window's icon from a picture file (ICO, PNG), scaled to size × size.
  virtual void set_icon(const std::filesystem::path& file, int size) = 0;
  virtual bool is_open() const = 0;
};

struct MenuAction {
  std::string label;
  std::function<void()> run;  // called on the loop's thread
};
struct Menu {
  std::string title;
  std::vector<MenuAction> actions;
};

struct HostStart {
  bool debug = false;                  // developer tools and the page's context menu
  Json texts = Json::object();         // the host's own texts (localization native())
  std::function<void()> background;    // run once on a thread of its own after the loop started
  std::vector<Menu> menus;             // the main (first) window's menu bar
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;
  // The window exists (usable for handlers and by the background function) before start().
  virtual std::shared_ptr<Window> create_window(const WindowOptions& options) = 0;
  // Runs the window loop on the calling thread; returns when the last window has closed. The
  // background function may outlive the loop (it ends by its own stop signal); its thread is
  // joined when the host is destroyed. WindowError when the loop cannot run (no display, the web
  // engine failed).
  virtual void start(const HostStart& start) = 0;
};

}  // namespace fragtide::platform
