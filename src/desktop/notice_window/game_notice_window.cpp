#include "desktop/notice_window/game_notice_window.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "desktop/notice_window/image_fetcher.hpp"
#include "desktop/notice_window/notice_cards.hpp"
#include "desktop/notice_window/notice_model.hpp"
#include "desktop/notice_window/notice_surface.hpp"

namespace fragtide::desktop {
namespace {

using namespace notice;

constexpr const char* kStartFailed = "ゲーム通知を起動できません：";
constexpr const char* kShowFailed = "ゲーム通知の表示に失敗：";
constexpr const char* kTickFailed = "ゲーム通知の更新に失敗：";
constexpr double kFadeSeconds = 0.18;
constexpr unsigned kFadeFrameMilliseconds = 16;
constexpr std::int64_t kDefaultMaxVisible = 3;

std::string kind_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return error_kind(e);
  } catch (...) {
    return "unknown";
  }
}

}  // namespace

struct GameNoticeWindow::Core {
  Core(Snapshot s, std::filesystem::path c, std::filesystem::path m, Loader l, const TimeSource& t)
      : snapshot(std::move(s)), cache(std::move(c)), mascot(std::move(m)), clock(t),
        started(t.wall_seconds()), fetcher(std::move(l), t) {}

  // What the poll reads (the service's notice registry in the program) stays alive through this
  // operation's captures for as long as the window's thread may call it; the thread lets go of it
  // as its very last step, and stop() when no thread ever ran. Used by the window's thread only.
  Snapshot snapshot;
  const std::filesystem::path cache;
  const std::filesystem::path mascot;
  const TimeSource& clock;
  const double started;
  ImageFetcher fetcher;

  // Shared between the caller of start/stop, the window's thread and status readers.
  mutable std::mutex mutex;
  std::condition_variable finished_cv;
  notices::NativeStatus state;
  Activity done;
  bool stopping = false;
  bool ran = false;  // a thread was started (it alone then lets go of `snapshot`)
  bool finished = false;
  GMainLoop* loop = nullptr;  // set while the loop runs; quitting it is safe from any thread
  std::thread thread;

  // The window's thread only.
  std::unique_ptr<NoticeSurface> surface;
  Surface content;  // the cards as last drawn; repainted on exposure and while fading
  std::optional<Identity> previous;
  SeenNotices seen;
  std::optional<std::string> capture;
  PictureCache pictures;
  gint64 fade_start = 0;  // GLib monotonic microseconds; 0 when no fade runs
  GSource* fade_source = nullptr;

  void count(std::uint64_t Activity::*what) {
    std::lock_guard lock(mutex);
    ++(done.*what);
  }
  void fail(const char* prefix, std::exception_ptr failure) {
    const std::string text = prefix + kind_of(failure);
    std::lock_guard lock(mutex);
    state.error = text;
  }

  double opacity() const {
    if (fade_start == 0) return 1.0;
    return std::min(1.0, static_cast<double>(g_get_monotonic_time() - fade_start) / (kFadeSeconds * 1e6));
  }
  void paint() {
    if (!content || !surface->shown()) return;
    surface->paint(content.get(), opacity());
    count(&Activity::paints);
  }
  void end_fade() {
    if (fade_source) {
      g_source_destroy(fade_source);
      g_source_unref(fade_source);
    }
    fade_source = nullptr;
    fade_start = 0;
  }
  static gboolean on_fade_frame(gpointer self) {
    auto* core = static_cast<Core*>(self);
    try {
      core->paint();
    } catch (...) {
      core->fail(kTickFailed, std::current_exception());
    }
    if (core->opacity() < 1.0) return G_SOURCE_CONTINUE;
    core->end_fade();
    return G_SOURCE_REMOVE;
  }
  void begin_fade() {
    fade_start = g_get_monotonic_time();
    if (fade_source) return;
    // On this thread's own context: the default context belongs to the desktop's main loop.
    fade_source = g_timeout_source_new(kFadeFrameMilliseconds);
    g_source_set_callback(fade_source, &Core::on_fade_frame, this, nullptr);
    g_source_attach(fade_source, g_main_context_get_thread_default());
  }

  static gboolean on_x_events(gint, GIOCondition, gpointer self) {
    static_cast<Core*>(self)->take_events();
    return G_SOURCE_CONTINUE;
  }
  void take_events() {
    try {
      if (surface->take_events()) paint();
    } catch (...) {
      fail(kTickFailed, std::current_exception());
    }
  }

  static gboolean on_tick(gpointer self) {
    auto* core = static_cast<Core*>(self);
    core->tick();
    return G_SOURCE_CONTINUE;
  }
  void tick() {
    count(&Activity::ticks);
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        if (loop) g_main_loop_quit(loop);
        return;
      }
    }
    try {
      update();
      // Anything raised over the window since the last poll goes back below it.
      surface->keep_on_top();
    } catch (...) {
      fail(kTickFailed, std::current_exception());
      end_fade();
      content.reset();
      try {
        surface->hide();
      } catch (...) {
      }
    }
    // Replies read during the tick may have queued events the connection's descriptor no
    // longer announces.
    take_events();
  }

  void update() {
    const Json snap = snapshot(started);
    const Json& settings = member(snap, "settings");
    const Json& max_visible = member(settings, "max_visible");
    const std::int64_t limit = max_visible.is_null() ? kDefaultMaxVisible : number(max_visible, 0, 1000);
    auto notices = read_notices(member(snap, "active"), static_cast<std::size_t>(limit));
    for (auto& n : notices) {
      if (!n.key) continue;
      n.mtime_ns = file_mtime_ns(picture_file(*n.key));
      if (n.mtime_ns == 0) fetcher.ensure(*n.key);
    }
    const Identity identity = identity_of(settings, notices);

    // Capture exclusion has no counterpart on X11: every client may read any window's pixels.
    // The window therefore stays capturable whatever `output` says, and reports so.
    const std::string output = text_value(member(settings, "output"));
    if (capture != output) {
      capture = output;
      std::lock_guard lock(mutex);
      state.capture_excluded = false;
    }

    if (previous == identity) return;
    previous = identity;

    content.reset();
    if (notices.empty() || !truthy(member(settings, "enabled"))) {
      end_fade();
      surface->hide();
      return;
    }
    const WindowLayout layout = layout_window(surface->work_area(), number(member(settings, "size"), 1, 1000),
                                              notices.size(), text_value(member(settings, "position")));
    std::vector<Card> cards;
    for (const auto& n : notices) {
      Card card{n, nullptr, true};
      if (n.key && n.mtime_ns != 0) {
        try {
          card.picture = pictures.load(picture_file(*n.key), n.mtime_ns);
          card.picture_missing = false;
        } catch (const PictureError&) {
          // An unreadable gift picture is replaced by the mascot, like a missing one.
        }
      }
      // A mascot that cannot be loaded fails the tick.
      if (card.picture_missing) card.picture = pictures.load(mascot, file_mtime_ns(mascot));
      cards.push_back(std::move(card));
    }
    content = draw_cards(layout, cards);
    surface->place(static_cast<int>(std::lround(layout.left)), static_cast<int>(std::lround(layout.top)),
                   static_cast<int>(std::ceil(layout.width)), static_cast<int>(std::ceil(layout.height)));
    count(&Activity::redraws);

    // Fresh notices fade in (and beep); a merge only changes the count of a card already seen.
    if (seen.admit(notices)) {
      begin_fade();
      count(&Activity::fades);
      if (truthy(member(settings, "sound"))) {
        // The bell of this window's own X connection; the desktop's GDK beep belongs to the
        // main thread.
        surface->beep();
        count(&Activity::beeps);
      }
    }
    surface->show();
    paint();
  }

  std::filesystem::path picture_file(const std::string& key) const { return cache / "images" / (key + ".bin"); }

  static void run(const std::shared_ptr<Core>& core) {
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "notice-window");
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    try {
      core->surface = std::make_unique<NoticeSurface>(kTitle);
      bool stopping = false;
      {
        std::lock_guard lock(core->mutex);
        core->state.running = true;
        core->state.hwnd = static_cast<std::int64_t>(core->surface->window());
        stopping = core->stopping;
        if (!stopping) core->loop = loop;
      }
      GSource* timer = g_timeout_source_new(kPollMilliseconds);
      g_source_set_callback(timer, &Core::on_tick, core.get(), nullptr);
      g_source_attach(timer, context);
      GSource* events = g_unix_fd_source_new(core->surface->connection_fd(), G_IO_IN);
      g_source_set_callback(events, G_SOURCE_FUNC(&Core::on_x_events), core.get(), nullptr);
      g_source_attach(events, context);
      if (!stopping) g_main_loop_run(loop);
      {
        std::lock_guard lock(core->mutex);
        core->loop = nullptr;
      }
      core->end_fade();
      g_source_destroy(events);
      g_source_unref(events);
      g_source_destroy(timer);
      g_source_unref(timer);
    } catch (...) {
      core->fail(kShowFailed, std::current_exception());
    }
    core->content.reset();
    core->surface.reset();  // closes the window and the connection
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    {
      std::lock_guard lock(core->mutex);
      core->state.running = false;
      core->finished = true;
    }
    core->finished_cv.notify_all();
    // Last, and outside the lock: after a stop() that gave up waiting, this may free the service
    // the registry belongs to, and with it the window object.
    core->snapshot = nullptr;
  }
};

GameNoticeWindow::GameNoticeWindow(Snapshot snapshot, std::filesystem::path cache, std::filesystem::path mascot,
                                   Loader loader, const TimeSource& clock)
    : core_(std::make_shared<Core>(std::move(snapshot), std::move(cache), std::move(mascot), std::move(loader),
                                   clock)) {}

GameNoticeWindow::~GameNoticeWindow() { stop(); }

void GameNoticeWindow::start() {
  std::lock_guard lock(core_->mutex);
  if (core_->thread.joinable() || core_->stopping) return;  // running, or stopped for good
  try {
    core_->thread = std::thread(&Core::run, core_);
    core_->ran = true;
  } catch (const std::system_error& e) {
    core_->state.error = kStartFailed + error_kind(e);
  }
}

void GameNoticeWindow::stop() {
  std::unique_lock lock(core_->mutex);
  core_->stopping = true;
  if (core_->loop) g_main_loop_quit(core_->loop);
  if (!core_->thread.joinable()) {
    Snapshot unused;
    if (!core_->ran) unused = std::move(core_->snapshot);
    lock.unlock();
    unused = nullptr;
    core_->fetcher.close(kStopWaitMilliseconds / 1000.0);
    return;
  }
  const bool ended = core_->finished_cv.wait_for(lock, std::chrono::milliseconds(kStopWaitMilliseconds),
                                                 [&] { return core_->finished; });
  std::thread thread = std::move(core_->thread);
  lock.unlock();
  // A thread that did not end in time keeps its own reference to the shared state, and through
  // the snapshot operation to what it polls, until it ends.
  if (ended) {
    thread.join();
  } else {
    thread.detach();
  }
  // Picture fetches call into the catalog, which goes away after the window in the shutdown
  // order: let none start and give running ones the same bounded wait.
  core_->fetcher.close(kStopWaitMilliseconds / 1000.0);
}

void GameNoticeWindow::ensure_image(const std::string& key) { core_->fetcher.ensure(key); }

notices::NativeStatus GameNoticeWindow::status() const {
  std::lock_guard lock(core_->mutex);
  return core_->state;
}

double GameNoticeWindow::started() const { return core_->started; }

GameNoticeWindow::Activity GameNoticeWindow::activity() const {
  std::lock_guard lock(core_->mutex);
  return core_->done;
}

}  // namespace fragtide::desktop
