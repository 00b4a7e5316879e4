/*
 * Opens the program's windows with GTK 3 and WebKitGTK and runs their shared loop until the last
 * one closes. Windows are created first as plain objects; start() then builds their widgets, shows
 * them and enters the loop. Methods called from other threads hop to the loop's thread through
 * GtkThread, and answers that arrive later, such as script results and save dialogs, come back
 * through a Pending that both sides hold. Closing a window cancels its running scripts and counts
 * down towards the end of the loop.
 */
#include "desktop/gtk_window_host.hpp"

#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "desktop/gtk_thread.hpp"
#include "desktop/icon_picture.hpp"
#include "desktop/script_bridge.hpp"

namespace fragtide::desktop {
namespace {

using platform::WindowError;

// Picks a label from the host's texts. The fallback is used when the texts are no object, or the
// entry is missing, not a string or empty, so {"save": ""} still gives "Save".
std::string text_of(const Json& texts, const char* key, const char* fallback) {
  if (texts.is_object()) {
    const auto it = texts.find(key);
    if (it != texts.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  }
  return fallback;
}

// One answer that a loop-thread callback gives to a waiting thread.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  T value{};
  std::string error;

  void finish(T v, std::string e = {}) {
    {
      std::lock_guard lock(mutex);
      // The first answer wins. The save dialog relies on this: it is answered on response and
      // again when it is destroyed, and the second answer must not replace the first.
      if (done) return;
      value = std::move(v);
      error = std::move(e);
      done = true;
    }
    cv.notify_all();
  }
  bool ready() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// One top-level window holding an optional menu bar and a web view. The widgets exist only between
// build() and closed(), and only the loop's thread touches them. The signal handlers keep a plain
// pointer to this object, so it has to outlive its widgets; the host's list of windows sees to
// that.
class GtkHostWindow final : public platform::Window {
 public:
  GtkHostWindow(platform::WindowOptions options, std::shared_ptr<GtkThread> loop)
      : options_(std::move(options)), loop_(std::move(loop)) {}

  ~GtkHostWindow() override {
    // Null when the window was created but the host never built it.
    if (cancel_) g_object_unref(cancel_);
  }

  // --- on the loop's thread -------------------------------------------------------------------
  void build(const platform::HostStart& start, bool with_menus, std::function<void()> on_closed) {
    texts_ = start.texts;
    debug_ = start.debug;
    on_closed_ = std::move(on_closed);
    cancel_ = g_cancellable_new();

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, options_.title.c_str());
    gtk_window_set_default_size(window, options_.width, options_.height);
    // A single positive limit is enough to set the hint; the other side then stays 0.
    if (options_.min_width > 0 || options_.min_height > 0) {
      GdkGeometry geometry{};
      geometry.min_width = options_.min_width;
      geometry.min_height = options_.min_height;
      gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    GdkRGBA background{1, 1, 1, 1};
    // The web view needs a parsed colour, while the style rule below takes the text as given. Text
    // that does not parse gives an opaque white view.
    if (!gdk_rgba_parse(&background, options_.background.c_str())) background = GdkRGBA{1, 1, 1, 1};
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + options_.background + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, debug_);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings",
                                         settings, nullptr));
    // The view holds its own reference to the settings by now, so the one from their creation is
    // dropped. The content manager is released the same way, but only after the bridge has been
    // installed on it.
    g_object_unref(settings);
    webkit_web_view_set_background_color(view_, &background);
    if (options_.script_interface) {
      bridge_ = std::make_unique<ScriptBridge>(options_.script_interface, origin_of(options_.url), loop_);
      bridge_->install(content, view_);
    }
    g_object_unref(content);

    g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                            WebKitHitTestResult*, gpointer self) -> gboolean {
                       return !static_cast<GtkHostWindow*>(self)->debug_;  // TRUE: no menu
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       // Earlier load stages are ignored. The handlers run again after every
                       // finished load, for instance when the page is reloaded, so they must bear
                       // being repeated.
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkHostWindow*>(self)->fire(&GtkHostWindow::loaded_);
                     }),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       return static_cast<GtkHostWindow*>(self)->keep_open();
                     }),
                     this);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkHostWindow*>(self)->closed();
                     }),
                     this);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (with_menus && !start.menus.empty()) gtk_box_pack_start(GTK_BOX(box), menu_bar(start.menus), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view_), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    // Set before loading starts, because the calls that need a live view test this flag first.
    open_ = true;
    webkit_web_view_load_uri(view_, options_.url.c_str());
  }

  void show() {
    // Handlers run here on the loop's thread with the widgets built but not yet visible, so
    // set_icon called from one takes effect at once and before the first frame.
    fire(&GtkHostWindow::before_show_);
    if (window_) gtk_widget_show_all(window_);
  }

  // --- platform::Window -----------------------------------------------------------------------
  void on_before_show(std::function<void()> handler) override {
    std::lock_guard lock(handlers_mutex_);
    before_show_.push_back(std::move(handler));
  }
  void on_loaded(std::function<void()> handler) override {
    std::lock_guard lock(handlers_mutex_);
    loaded_.push_back(std::move(handler));
  }

  // Runs a script in the page and returns its result as JSON. The start is handed to the loop's
  // thread, then the caller waits up to the limit for evaluated() to fill the Pending. A script
  // that fails, a closed window and a timeout all end in WindowError.
  Json evaluate(const std::string& script, std::chrono::milliseconds limit) override {
    auto pending = std::make_shared<Pending<Json>>();
    loop_->run([&] {
      if (!open_) throw WindowError("the window is closed");
      // The callback gets its own shared reference on the heap. After a timeout the caller is
      // gone, but a late result still has a valid place to land.
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, cancel_, &GtkHostWindow::evaluated,
                                          new std::shared_ptr<Pending<Json>>(pending));
    });
    if (!wait(*pending, limit))
      throw WindowError("the page gave no answer within " + std::to_string(limit.count()) + " ms");
    // Readable without the lock: once done is set, finish() changes nothing more.
    if (!pending->error.empty()) throw WindowError(pending->error);
    return pending->value;
  }

  void restore_and_show() override {
    loop_->run([this] {
      if (!open_) throw WindowError("the window is closed");
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  std::string current_url() override {
    std::string url;
    loop_->run([&] {
      if (!open_) throw WindowError("the window is closed");
      const char* uri = webkit_web_view_get_uri(view_);
      // A view without an address gives an empty string, which the gallery export then refuses as
      // a wrong page.
      url = uri ? uri : "";
    });
    return url;
  }

  std::optional<std::filesystem::path> save_file(const platform::SaveDialog& dialog) override {
    // The wait below sleeps without turning the loop, so on the loop's own thread the dialog could
    // never be drawn or answered.
    if (loop_->on_loop_thread()) throw WindowError("the save dialog cannot wait on the window loop's own thread");
    auto pending = std::make_shared<Pending<std::optional<std::filesystem::path>>>();
    loop_->run([&] {
      if (!open_) throw WindowError("the window is closed");
      open_save_dialog(dialog, pending);
    });
    std::unique_lock lock(pending->mutex);
    // No time limit, since the user may take as long as they like. The wait still ends when the
    // window closes, because the dialog is destroyed with its parent and that counts as an answer.
    pending->cv.wait(lock, [&] { return pending->done; });
    return pending->value;
  }

  void set_icon(const std::filesystem::path& file, int size) override {
    loop_->run([&] {
      if (!open_) throw WindowError("the window is closed");
      GdkPixbuf* icon = load_icon(file, size);
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
      // The window keeps its own reference to the icon; this drops the one obtained from loading.
      g_object_unref(icon);
    });
  }

  bool is_open() const override { return open_; }

  // Closes without asking (the program is told to end); on the loop's thread.
  void close_now() {
    // Destroying skips the delete-event, so keep_open() is not asked. The destroy signal runs
    // closed(), which clears window_, and a second call therefore does nothing.
    if (window_) gtk_widget_destroy(window_);
  }

 private:
  using Handlers = std::vector<std::function<void()>>;

  // Runs the handlers of one list in the order they were added. One that throws a standard
  // exception is logged and the rest still run.
  void fire(Handlers GtkHostWindow::*which) {
    Handlers handlers;
    {
      std::lock_guard lock(handlers_mutex_);
      // Copied so that no lock is held while handlers run; a handler may then register another one
      // without deadlocking. The new one is first called the next time the list fires.
      handlers = this->*which;
    }
    for (auto& handler : handlers) {
      try {
        handler();
      } catch (const std::exception& e) {
        std::cerr << "window handler failed: " << e.what() << "\n";
      }
    }
  }

  // Waits for a loop-thread answer; on the loop's thread itself the loop is turned meanwhile.
  template <class T>
  bool wait(Pending<T>& pending, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (loop_->on_loop_thread()) {
      while (!pending.ready() && std::chrono::steady_clock::now() < deadline) {
        // Turns the loop without blocking and naps for 1 ms when it has nothing to do, so the
        // deadline is still noticed on an idle loop. Other events, including user input, can be
        // handled inside this wait.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return pending.ready();
    }
    std::unique_lock lock(pending.mutex);
    return pending.cv.wait_until(lock, deadline, [&] { return pending.done; });
  }

  static void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the heap reference made in evaluate(), so that it is freed on each way out.
    std::unique_ptr<std::shared_ptr<Pending<Json>>> pending(static_cast<std::shared_ptr<Pending<Json>>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
      std::string reason = error ? error->message : "the script failed";
      // closed() cancels the scripts still running; their callers get the same message as callers
      // that come after the close.
      if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) reason = "the window is closed";
      g_clear_error(&error);
      (*pending)->finish(nullptr, "script: " + reason);
      return;
    }
    Json json;
    if (!jsc_value_is_undefined(value)) {
      gchar* text = jsc_value_to_json(value, 0);
      // Parsed without exceptions, since none may pass through the C caller. Undefined, a value
      // with no JSON form and unparsable text all become null.
      if (text) json = Json::parse(text, nullptr, false);
      g_free(text);
      if (json.is_discarded()) json = nullptr;
    }
    g_object_unref(value);
    (*pending)->finish(std::move(json));
  }

  // Builds the dialog and returns at once; the signal handlers below deliver the answer later
  // through the Pending.
  void open_save_dialog(const platform::SaveDialog& options,
                        const std::shared_ptr<Pending<std::optional<std::filesystem::path>>>& pending) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        text_of(texts_, "save_as", "Save as").c_str(), GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE,
        text_of(texts_, "cancel", "Cancel").c_str(), GTK_RESPONSE_CANCEL, text_of(texts_, "save", "Save").c_str(),
        GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!options.suggested_name.empty()) gtk_file_chooser_set_current_name(chooser, options.suggested_name.c_str());
    if (!options.filter_pattern.empty()) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, options.filter_label.c_str());
      gtk_file_filter_add_pattern(filter, options.filter_pattern.c_str());
      // GTK 3 matches patterns case-sensitively; the upper-case form names the same files.
      std::string upper = options.filter_pattern;
      // "*.png" adds "*.PNG", but a mixed form such as "*.Png" stays hidden. A pattern without
      // lower-case letters is not added twice.
      for (char& c : upper) c = static_cast<char>(g_ascii_toupper(c));
      if (upper != options.filter_pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    using SaveAnswer = Pending<std::optional<std::filesystem::path>>;
    // Shared by both handlers but owned by the destroy connection alone, whose closure deletes it.
    // The response handler must not free it.
    auto* held = new std::shared_ptr<SaveAnswer>(pending);
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto& answer = *static_cast<std::shared_ptr<SaveAnswer>*>(data);
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                         if (name) chosen = std::filesystem::path(name);
                         g_free(name);
                       }
                       // Has to come before the destroy call, whose signal answers "cancelled"; in
                       // the other order a chosen file would be lost.
                       answer->finish(std::move(chosen));
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     held);
    // A dialog that goes with its window (or any other way) answers "cancelled".
    g_signal_connect_data(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                            (*static_cast<std::shared_ptr<SaveAnswer>*>(data))->finish(std::nullopt);
                          }),
                          held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<SaveAnswer>*>(data); },
                          G_CONNECT_DEFAULT);
    gtk_widget_show(dialog);
  }

  GtkWidget* menu_bar(const std::vector<platform::Menu>& menus) {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& menu : menus) {
      GtkWidget* top = gtk_menu_item_new_with_label(menu.title.c_str());
      GtkWidget* items = gtk_menu_new();
      for (const auto& action : menu.actions) {
        // Each function gets its own heap slot because the signal keeps its address. Stored
        // directly in the vector, it would move when the vector grows.
        actions_.push_back(std::make_unique<std::function<void()>>(action.run));
        GtkWidget* item = gtk_menu_item_new_with_label(action.label.c_str());
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer run) {
                           // Caught here because an exception must not unwind through GTK's C
                           // code.
                           try {
                             (*static_cast<std::function<void()>*>(run))();
                           } catch (const std::exception& e) {
                             std::cerr << "menu action failed: " << e.what() << "\n";
                           }
                         }),
                         actions_.back().get());
        gtk_menu_shell_append(GTK_MENU_SHELL(items), item);
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  // delete-event: TRUE keeps the window open.
  gboolean keep_open() {
    // FALSE lets GTK go on to its default action, which destroys the window.
    if (!options_.confirm_close) return FALSE;
    // gtk_dialog_run turns the loop, so another close request can arrive while the question is
    // open. It is turned down without a second dialog.
    if (asking_) return TRUE;
    asking_ = true;
    GtkWidget* dialog = gtk_message_dialog_new(
        GTK_WINDOW(window_), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", text_of(texts_, "confirm_close_message", "Close this window?").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_of(texts_, "confirm_close_title", "Confirm").c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), text_of(texts_, "no", "No").c_str(), GTK_RESPONSE_NO,
                           text_of(texts_, "yes", "Yes").c_str(), GTK_RESPONSE_YES, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
    const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    asking_ = false;
    // Only an explicit Yes closes. Dismissing the question, for instance with Escape, gives
    // another response and keeps the window.
    return answer == GTK_RESPONSE_YES ? FALSE : TRUE;
  }

  void closed() {
    // The order matters: new calls are refused first, then running scripts are cancelled and the
    // dead widget pointers cleared. The host is told last, as that may end the loop.
    open_ = false;
    g_cancellable_cancel(cancel_);
    window_ = nullptr;
    view_ = nullptr;
    if (on_closed_) on_closed_();
  }

  platform::WindowOptions options_;
  std::shared_ptr<GtkThread> loop_;
  Json texts_;
  bool debug_ = false;
  std::function<void()> on_closed_;
  GCancellable* cancel_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<ScriptBridge> bridge_;
  std::vector<std::unique_ptr<std::function<void()>>> actions_;
  // Atomic because is_open() reads it from any thread without going through the loop.
  std::atomic<bool> open_{false};
  bool asking_ = false;
  // Guards both handler lists, since handlers may be registered from a thread other than the
  // loop's.
  std::mutex handlers_mutex_;
  Handlers before_show_;
  Handlers loaded_;
};

// Owns the windows, the loop and the background thread. It can be started once: create_window()
// calls come first, then start() blocks until every window is closed.
class GtkHost final : public platform::WindowHost {
 public:
  // A missing display is only remembered here; start() is what reports it.
  GtkHost() : display_(gtk_init_check(nullptr, nullptr)) {}

  ~GtkHost() override {
    // Joined before the windows are released, because the background function may still be using
    // them. A function that does not return holds up the destructor.
    if (background_.joinable()) background_.join();
    windows_.clear();  // waits for the pages' calls in flight
  }

  std::shared_ptr<platform::Window> create_window(const platform::WindowOptions& options) override {
    if (started_) throw WindowError("windows are created before the host starts");
    auto window = std::make_shared<GtkHostWindow>(options, loop_);
    windows_.push_back(window);
    return window;
  }

  void start(const platform::HostStart& start) override {
    if (!display_) throw WindowError("cannot open the display (DISPLAY not set or not reachable)");
    if (started_) throw WindowError("the window host runs once");
    // Set even when there are no windows, so that case also uses up the single start.
    started_ = true;
    if (windows_.empty()) return;
    // Must precede build() and show(): window calls made from before-show handlers go through the
    // loop object, which refuses them until it has begun.
    loop_->begin();
    open_windows_ = static_cast<int>(windows_.size());
    try {
      for (std::size_t i = 0; i < windows_.size(); ++i) {
        // Only the first window receives the menus. The callback counts closings, so with two
        // windows the count goes from 2 to 1 to 0 and the second closing ends the loop.
        windows_[i]->build(start, i == 0, [this] {
          if (--open_windows_ == 0) gtk_main_quit();
        });
      }
      // Nothing is shown until every window has been built.
      for (auto& window : windows_) window->show();
    } catch (...) {
      for (auto& window : windows_) window->close_now();
      loop_->end();
      throw;
    }
    if (start.background) {
      background_fn_ = start.background;
      // An idle source fires only once the loop is turning, so the function starts after the
      // windows have been shown. It gets its own thread and may therefore block or wait on window
      // calls.
      background_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE,
                      +[](gpointer self) -> gboolean {
                        auto* host = static_cast<GtkHost*>(self);
                        // The source removes itself by its return value; clearing the id keeps
                        // start() from removing it again at the end.
                        host->background_source_ = 0;
                        host->background_ = std::thread([fn = host->background_fn_] {
                          try {
                            fn();
                          } catch (const std::exception& e) {
                            std::cerr << "window host background function failed: " << e.what() << "\n";
                          }
                        });
                        return G_SOURCE_REMOVE;
                      },
                      this, nullptr);
    }
    // SIGINT and SIGTERM (a terminal's Ctrl+C, the session ending) close every window without
    // asking, so the program still shuts down in its order.
    auto close_all = +[](gpointer self) -> gboolean {
      // Windows that are already closed stay in the list, and close_now() does nothing for them.
      for (auto& window : static_cast<GtkHost*>(self)->windows_) window->close_now();
      return G_SOURCE_CONTINUE;
    };
    const guint interrupt = g_unix_signal_add(SIGINT, close_all, this);
    const guint terminate = g_unix_signal_add(SIGTERM, close_all, this);
    gtk_main();
    g_source_remove(interrupt);
    g_source_remove(terminate);
    // Jobs still queued fail now, and the background function, if still running, gets WindowError
    // from later window calls instead of waiting forever.
    loop_->end();
    // Every window closed before the loop came round to it: the function never runs.
    if (background_source_) g_source_remove(background_source_);
    background_source_ = 0;
  }

 private:
  const bool display_;
  bool started_ = false;
  std::shared_ptr<GtkThread> loop_ = std::make_shared<GtkThread>();
  std::vector<std::shared_ptr<GtkHostWindow>> windows_;
  int open_windows_ = 0;
  std::function<void()> background_fn_;
  guint background_source_ = 0;
  std::thread background_;
};

}  // namespace

std::unique_ptr<platform::WindowHost> gtk_window_host() {
  // WebKitGTK draws pages into DMA-BUF buffers of the GPU's render node. Without any render node
  // (virtual machines, Xvfb) pages stay blank rather than falling back, so the shared-memory
  // renderer is chosen then. It must be set before the first web view; a setting already in the
  // environment wins.
  std::error_code ec;
  bool render_node = false;
  // A missing /dev/dri sets ec and gives an empty range, which counts as no render node. An entry
  // "renderD128" counts, "card0" does not.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    render_node = render_node || entry.path().filename().string().starts_with("renderD");
  if (!render_node) ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  return std::make_unique<GtkHost>();
}

}  // namespace fragtide::desktop
