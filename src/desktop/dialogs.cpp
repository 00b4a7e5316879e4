// The desktop's message boxes and notice sound on GTK. A box is shown on the window loop's thread
// when a loop runs (and the caller waits for it); before any loop runs, on the calling thread.
// Without a display (or with FRAGTIDE_DIALOG_LOG set, which tests use so that no box ever waits
// for a hand) a box becomes one line "title: message".
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>

#include "platform/desktop_dialogs.hpp"

namespace fragtide::platform {
namespace {

// FRAGTIDE_DIALOG_LOG=<file>: every box is appended to the file as a line and answered at once
// (question boxes with No). Also written to standard error.
bool logged_instead(const std::string& title, const std::string& message) {
  const char* log = std::getenv("FRAGTIDE_DIALOG_LOG");
  if (!log || !*log) return false;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::ofstream(log, std::ios::app) << title << ": " << message << "\n";
  std::cerr << title << ": " << message << "\n";
  return true;
}

bool display_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr); });
  return ready;
}

// Runs `show` where GTK may be used: here when this thread can own the main context (no loop, or
// this is the loop's thread), else on the loop's thread, waiting for it.
int on_gtk_thread(std::function<int()> show) {
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    const int result = show();
    g_main_context_release(context);
    return result;
  }
  auto task = std::make_shared<std::packaged_task<int()>>(std::move(show));
  auto answer = task->get_future();
  auto* held = new std::shared_ptr<std::packaged_task<int()>>(task);
  g_main_context_invoke_full(
      context, G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (**static_cast<std::shared_ptr<std::packaged_task<int()>>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, +[](gpointer data) { delete static_cast<std::shared_ptr<std::packaged_task<int()>>*>(data); });
  return answer.get();
}

int run_box(GtkMessageType type, GtkButtonsType buttons, const std::string& title, const std::string& message) {
  return on_gtk_thread([=] {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return answer;
  });
}

}  // namespace

void alert(const std::string& title, const std::string& message) {
  if (logged_instead(title, message)) return;
  if (!display_ready()) {
    std::cerr << title << ": " << message << std::endl;
    return;
  }
  run_box(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, message);
}

bool ask_yes_no(const std::string& title, const std::string& message) {
  if (logged_instead(title, message)) return false;
  if (!display_ready()) {
    std::cerr << title << ": " << message << std::endl;
    return false;
  }
  return run_box(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, title, message) == GTK_RESPONSE_YES;
}

void beep() {
  // GDK belongs to the loop's thread: a beep from elsewhere is handed to it, without waiting.
  auto ring = +[](gpointer) -> gboolean {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
    return G_SOURCE_REMOVE;
  };
  GMainContext* context = g_main_context_default();
  if (g_main_context_acquire(context)) {
    ring(nullptr);
    g_main_context_release(context);
  } else {
    g_main_context_invoke(context, ring, nullptr);
  }
}

}  // namespace fragtide::platform
