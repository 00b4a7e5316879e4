// The notice window on a real X server (Xvfb, 1920 × 1080, no window manager; one test starts an
// Xvfb of its own with openbox), fed by the service's own notice registry over a test database.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <cairo.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "db/database.hpp"
#include "desktop/notice_window/game_notice_window.hpp"
#include "notices/game_notifications.hpp"
#include "notices/notice_registry.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace fragtide::desktop {
namespace {

using namespace std::chrono_literals;

const std::string kKey(64, 'c');
const std::filesystem::path kMascot = FRAGTIDE_TEST_RESOURCES "/assets/MIRVO_STREAM_mascot.png";
const std::filesystem::path kArtifacts = FRAGTIDE_DESKTOP_ARTIFACTS;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// An opaque square picture of one colour, as the catalog caches it (PNG bytes in a .bin file).
void write_picture(const std::filesystem::path& file, double r, double g, double b) {
  std::filesystem::create_directories(file.parent_path());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 300, 300);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  const auto tmp = file.string() + ".tmp";
  ASSERT_EQ(cairo_surface_write_to_png(s, tmp.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(s);
  std::filesystem::rename(tmp, file);  // never seen half-written
}

// The test's own view of the X server.
class XView {
 public:
  explicit XView(const char* name = nullptr) : d_(open(name)) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d_, &opcode, &xkb_event_, &error, &major, &minor)) {
      XkbSelectEvents(d_, XkbUseCoreKbd, XkbBellNotifyMask, XkbBellNotifyMask);
    }
    XSync(d_, False);
  }
  ~XView() { XCloseDisplay(d_); }
  // An X server resets when its last client leaves and refuses connections meanwhile; between
  // two tests that is this connection and the notice window's.
  static Display* open(const char* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      if (Display* d = XOpenDisplay(name)) return d;
      std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("no X display: run under xvfb-run");
  }
  Display* display() const { return d_; }
  ::Window root() const { return DefaultRootWindow(d_); }

  // Reads what has arrived: bells and button presses are counted.
  void pump() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == xkb_event_ && reinterpret_cast<XkbAnyEvent*>(&e)->xkb_type == XkbBellNotify) ++bells;
      if (e.type == ButtonPress) ++presses;
    }
  }
  int bells = 0;
  int presses = 0;

  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // Position on the screen and size.
  std::array<int, 4> frame(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(d_, w, &a);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d_, w, root(), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  unsigned long pixel(int x, int y) {
    XImage* image = XGetImage(d_, root(), x, y, 1, 1, AllPlanes, ZPixmap);
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }
  std::vector<Atom> atoms(::Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Atom> out;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, name, False), 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) == Success && data) {
      const auto* v = reinterpret_cast<const Atom*>(data);
      out.assign(v, v + count);
    }
    if (data) XFree(data);
    return out;
  }
  Atom atom(const char* name) { return XInternAtom(d_, name, False); }
  bool has_property(::Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d_, w, atom(name), 0, 0, False, AnyPropertyType, &type, &format, &count,
                                          &after, &data) == Success &&
                       type != None;
    if (data) XFree(data);
    return found;
  }
  void screenshot(const std::string& name) {
    std::filesystem::create_directories(kArtifacts);
    const int w = DisplayWidth(d_, 0), h = DisplayHeight(d_, 0);
    XImage* image = XGetImage(d_, root(), 0, 0, w, h, AllPlanes, ZPixmap);
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_surface_flush(s);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
      for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
    }
    cairo_surface_mark_dirty(s);
    cairo_surface_write_to_png(s, (kArtifacts / name).c_str());
    cairo_surface_destroy(s);
    XDestroyImage(image);
  }

 private:
  Display* d_;
  int xkb_event_ = -1;
};

class NoticeWindowOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = std::make_unique<db::Database>(dir_.path() / "main.sqlite3");
    database_->unit([](db::Connection& c) { notices::init(c); });
    registry_ = std::make_unique<notices::NoticeRegistry>(*database_);
    configure({{"enabled", true}, {"sound", true}});
    registry_->set_owner(1);
  }

  void configure(const Json& changes) {
    Json s = notices::defaults();
    s.update(changes);
    database_->unit([&](db::Connection& c) { notices::save(c, 1, s); });
  }
  // A gift from `sender` at `at` (now by default); with `key`, its catalog entry points at that
  // cached picture. Returns the time used.
  double gift(const std::string& sender, const std::string& key = "", const std::string& source = "tikfinity",
              double at = 0) {
    if (at == 0) at = unix_time();
    Json metadata{{"id", "5655"}, {"name", "Rose"}, {"diamond_count", 1}};
    if (!key.empty()) metadata["preview_url"] = "/gift-image/" + key + "?v=1";
    const service::GiftNotice input{1, "5655", "Rose", sender, 1, source, metadata, ""};
    database_->unit([&](db::Connection& c) { EXPECT_TRUE(notices::enqueue(c, input, at)); });
    return at;
  }
  std::unique_ptr<GameNoticeWindow> window(GameNoticeWindow::Loader loader = {}) {
    auto* registry = registry_.get();
    return std::make_unique<GameNoticeWindow>([registry](double since) { return registry->snapshot(since); },
                                              catalog(), kMascot, std::move(loader));
  }
  std::filesystem::path catalog() const { return dir_.path() / "tiktok_catalog"; }
  std::filesystem::path picture(const std::string& key) const { return catalog() / "images" / (key + ".bin"); }
  static ::Window handle(const GameNoticeWindow& w) { return static_cast<::Window>(w.status().hwnd.value_or(0)); }
  static bool started(const GameNoticeWindow& w) {
    return eventually([&] { return w.status().running && w.status().hwnd; });
  }

  testing::TempDir dir_;
  std::unique_ptr<db::Database> database_;
  std::unique_ptr<notices::NoticeRegistry> registry_;
  XView x_;
};

// Card centre and picture centre of the single top-right card at 100 %.
constexpr int kLeft = 1920 - 420 - 20, kTop = 20;
constexpr int kPictureX = kLeft + 2 + 12 + 32, kPictureY = kTop + 53;
constexpr unsigned long kBlue = 0x0000ff, kCardBackground = 0xf9f2ff;

TEST_F(NoticeWindowOnX, ShowsAGiftMergesWithoutASecondFadeAndHidesAtExpiry) {
  configure({{"enabled", true}, {"sound", true}, {"duration", 3}});
  write_picture(picture(kKey), 0, 0, 1);
  auto w = window();
  w->start();
  ASSERT_TRUE(started(*w));
  const ::Window win = handle(*w);
  EXPECT_FALSE(w->status().capture_excluded) << "the X server offers no capture exclusion";
  EXPECT_EQ(w->status().error, "");

  const double first = gift("viewer", kKey);
  ASSERT_TRUE(eventually([&] { return x_.viewable(win); }));
  EXPECT_EQ(x_.frame(win), (std::array<int, 4>{kLeft, kTop, 420, 112}));
  // Pure blue only once the fade-in has ended.
  EXPECT_TRUE(eventually([&] { return x_.pixel(kPictureX, kPictureY) == kBlue; }))
      << "the cached gift picture, not the mascot";
  EXPECT_TRUE(eventually([&] {
    x_.pump();
    return x_.bells > 0;
  }));
  EXPECT_EQ(x_.pixel(kLeft + 400, kTop + 53), kCardBackground);
  EXPECT_EQ(x_.pixel(kLeft - 5, kTop + 53), 0u) << "nothing drawn outside the window";
  x_.screenshot("notice_window_gift.png");
  auto a = w->activity();
  EXPECT_EQ(a.redraws, 1u);
  EXPECT_EQ(a.fades, 1u);
  EXPECT_EQ(a.beeps, 1u);
  EXPECT_EQ(x_.bells, 1);

  // Idle: the poll goes on, nothing is drawn.
  ASSERT_TRUE(eventually([&] { return w->activity().ticks >= a.ticks + 3; }));
  const auto idle = w->activity();
  EXPECT_EQ(idle.paints, a.paints);
  EXPECT_EQ(idle.redraws, a.redraws);

  // The same viewer 1.5 s later (within the 2 s of a streak): merged into the card, count 2.
  gift("viewer", kKey, "tikfinity", first + 1.5);
  ASSERT_TRUE(eventually([&] { return w->activity().redraws == 2; }));
  a = w->activity();
  EXPECT_EQ(a.fades, 1u) << "a merge does not fade in again";
  EXPECT_EQ(a.beeps, 1u);
  x_.pump();
  EXPECT_EQ(x_.bells, 1);
  EXPECT_TRUE(x_.viewable(win));

  ASSERT_TRUE(eventually([&] { return !x_.viewable(win); }, 6000ms)) << "expired 3 s after the merge";
  EXPECT_GE(unix_time(), first + 1.5 + 3);
  EXPECT_TRUE(w->status().running);
  w->stop();
  EXPECT_FALSE(w->status().running);
  EXPECT_EQ(w->status().error, "");
}

TEST_F(NoticeWindowOnX, TakesNoFocusAndLetsClicksThrough) {
  Display* d = x_.display();
  // The game: a full-screen window below that has the focus and wants clicks.
  XSetWindowAttributes attributes{};
  attributes.event_mask = ButtonPressMask;
  const ::Window game = XCreateWindow(d, x_.root(), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWEventMask, &attributes);
  XMapWindow(d, game);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] { return x_.viewable(game); }));
  XSetInputFocus(d, game, RevertToParent, CurrentTime);
  XSync(d, False);
  const auto active_before = x_.atoms(x_.root(), "_NET_ACTIVE_WINDOW");

  auto w = window();
  w->start();
  ASSERT_TRUE(started(*w));
  const ::Window win = handle(*w);
  gift("viewer");
  ASSERT_TRUE(eventually([&] { return x_.viewable(win); }));

  int count = -1, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, win, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  EXPECT_EQ(count, 0) << "an empty input shape";
  XWMHints* hints = XGetWMHints(d, win);
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE(hints->flags & InputHint);
  EXPECT_FALSE(hints->input);
  XFree(hints);
  const auto state = x_.atoms(win, "_NET_WM_STATE");
  for (const char* s : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), x_.atom(s)), state.end()) << s;
  }
  const auto type = x_.atoms(win, "_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(type.empty());
  EXPECT_EQ(type[0], x_.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"));

  // A click on the card reaches the game below.
  x_.pump();
  const std::string click = "xdotool mousemove " + std::to_string(kLeft + 200) + " " + std::to_string(kTop + 50) +
                            " click 1";
  ASSERT_EQ(std::system(click.c_str()), 0);
  EXPECT_TRUE(eventually([&] {
    x_.pump();
    return x_.presses == 1;
  }));
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, game);
  EXPECT_EQ(x_.atoms(x_.root(), "_NET_ACTIVE_WINDOW"), active_before);
  EXPECT_TRUE(x_.viewable(win)) << "the notice stays above the game";
  w->stop();
  XDestroyWindow(d, game);
  XSync(d, False);
}

// A bottom panel 60 high, published as window managers do; bottom-left sits 20 above it.
TEST_F(NoticeWindowOnX, PlacesTheWindowInTheWorkAreaAboveAPanel) {
  Display* d = x_.display();
  const long area[4] = {0, 0, 1920, 1020};
  const long desktop = 0;
  const Atom workarea = x_.atom("_NET_WORKAREA"), current = x_.atom("_NET_CURRENT_DESKTOP");
  XChangeProperty(d, x_.root(), workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(area), 4);
  XChangeProperty(d, x_.root(), current, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&desktop), 1);
  XSync(d, False);
  configure({{"enabled", true}, {"position", "bottom-left"}, {"size", 150}});
  auto w = window();
  w->start();
  ASSERT_TRUE(started(*w));
  const ::Window win = handle(*w);
  gift("one");
  gift("two");
  ASSERT_TRUE(eventually([&] { return x_.viewable(win); }));
  ASSERT_TRUE(eventually([&] { return x_.frame(win)[3] == 336; }));  // two cards at 150 %
  EXPECT_EQ(x_.frame(win), (std::array<int, 4>{20, 1020 - 336 - 20, 630, 336}));
  w->stop();
  XDeleteProperty(d, x_.root(), workarea);
  XDeleteProperty(d, x_.root(), current);
  XSync(d, False);
}

TEST_F(NoticeWindowOnX, MissingPictureShowsTheMascotFetchesOnceAndRedrawsWithThePicture) {
  const std::string failing(64, 'e');
  std::mutex mutex;
  std::vector<std::string> asked;
  auto w = window([&](const std::string& key) {
    {
      std::lock_guard lock(mutex);
      asked.push_back(key);
    }
    if (key == failing) throw std::runtime_error("download failed");
    write_picture(picture(key), 0, 0, 1);
  });
  w->start();
  ASSERT_TRUE(started(*w));
  const ::Window win = handle(*w);
  gift("viewer", kKey);
  ASSERT_TRUE(eventually([&] { return x_.viewable(win); }));
  // First drawn with the mascot, then again once the fetched file appears.
  ASSERT_TRUE(eventually([&] { return w->activity().redraws == 2; }));
  EXPECT_TRUE(eventually([&] { return x_.pixel(kPictureX, kPictureY) == kBlue; }));

  gift(std::string(40, 'w') + "とても長い名前の視聴者", failing, "tiktoklive");  // cut with an ellipsis
  const auto polls = w->activity().ticks;
  // Several polls with the picture still missing.
  ASSERT_TRUE(eventually([&] { return w->activity().ticks >= polls + 6; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(asked, (std::vector<std::string>{kKey, failing})) << "each key once; a failure waits a minute";
  }
  x_.screenshot("notice_window_mascot.png");
  EXPECT_EQ(w->status().error, "") << "a failed download is not a window failure";
  w->stop();
}

TEST_F(NoticeWindowOnX, FollowsTheOwnerAndOnlyNoticesUpdatedAfterItsStart) {
  registry_ = std::make_unique<notices::NoticeRegistry>(*database_);  // no owner yet
  const double early = gift("early");  // before the window exists
  ASSERT_TRUE(eventually([&] { return unix_time() > early; }));
  auto w = window();
  w->start();
  ASSERT_TRUE(started(*w));
  const ::Window win = handle(*w);
  // A few polls go by (each reads the whole state).
  const auto polls_by = [&](std::uint64_t n) {
    const auto from = w->activity().ticks;
    return eventually([&] { return w->activity().ticks >= from + n; });
  };
  ASSERT_TRUE(polls_by(3));
  EXPECT_FALSE(x_.viewable(win)) << "no owner: default settings, no notices";
  registry_->set_owner(1);
  ASSERT_TRUE(polls_by(3));
  EXPECT_FALSE(x_.viewable(win)) << "last updated before the window was created";
  gift("early", "", "tikfinity", early + 1.5);  // a merge into that notice brings it in
  ASSERT_TRUE(eventually([&] { return x_.viewable(win); }));

  // Switching notices off hides the window on the next poll.
  configure({{"enabled", false}});
  EXPECT_TRUE(eventually([&] { return !x_.viewable(win); }, 1000ms));
  w->stop();
}

TEST_F(NoticeWindowOnX, ReportsFailuresOfAPollAndOfTheWindow) {
  std::atomic<bool> broken{true};
  auto* registry = registry_.get();
  GameNoticeWindow w(
      [&, registry](double since) {
        if (broken) throw std::runtime_error("database locked");
        return registry->snapshot(since);
      },
      catalog(), kMascot);
  w.start();
  ASSERT_TRUE(eventually([&] { return !w.status().error.empty(); }));
  EXPECT_EQ(w.status().error, "ゲーム通知の更新に失敗：runtime_error");
  EXPECT_TRUE(w.status().running) << "the next poll runs normally";
  broken = false;
  gift("viewer");
  EXPECT_TRUE(eventually([&] { return x_.viewable(handle(w)); }));
  w.stop();

  // Without an X server the window cannot be built.
  const std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  GameNoticeWindow headless([](double) { return Json::object(); }, catalog(), kMascot);
  headless.start();
  const bool failed = eventually([&] { return !headless.status().error.empty(); });
  ::setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(failed);
  EXPECT_EQ(headless.status().error, "ゲーム通知の表示に失敗：SurfaceError");
  EXPECT_FALSE(headless.status().running);
  EXPECT_FALSE(headless.status().hwnd);
  headless.stop();
}

// What a poll reads (in the program: the service behind the notice registry) lives as long as the
// window's thread may still poll it, also past the bounded wait of stop(), and no longer.
TEST_F(NoticeWindowOnX, WhatThePollReadsLivesUntilTheThreadEndsAndNoLonger) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  Gate& held = *gate;
  const std::weak_ptr<Gate> watched = gate;
  // The poll hangs (a database that does not answer) until the test opens the gate.
  auto w = std::make_shared<GameNoticeWindow>(
      [gate](double) {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->open; });
        return Json::object();
      },
      catalog(), kMascot);
  gate.reset();
  w->start();
  {
    std::unique_lock lock(held.mutex);
    ASSERT_TRUE(held.cv.wait_for(lock, 5s, [&] { return held.entered; })) << "the window never polled";
  }
  w->stop();  // gives up after its bound; the thread is still in the poll
  EXPECT_TRUE(w->status().running);
  EXPECT_FALSE(watched.expired()) << "freed under the running poll";
  {
    std::lock_guard lock(held.mutex);
    held.open = true;
  }
  held.cv.notify_all();
  // Once the thread has ended, the window (still referenced, as the registry holds it) keeps
  // nothing of it.
  EXPECT_TRUE(eventually([&] { return watched.expired(); }, 5000ms));
  EXPECT_TRUE(eventually([&] { return !w->status().running; }));

  // A window that ends within the bound lets go of it when stop() returns; so does one that never ran.
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> token_watched = token;
  auto* registry = registry_.get();
  auto quick = std::make_shared<GameNoticeWindow>(
      [token, registry](double since) { return registry->snapshot(since); }, catalog(), kMascot);
  auto never = std::make_shared<GameNoticeWindow>([token](double) { return Json::object(); }, catalog(), kMascot);
  token.reset();
  quick->start();
  ASSERT_TRUE(started(*quick));
  quick->stop();
  EXPECT_FALSE(token_watched.expired()) << "the window that never ran still holds it";
  never->stop();
  EXPECT_TRUE(token_watched.expired());
}

// The desktop program runs the WebKitGTK dashboard on the main thread's GTK loop; the notice
// window must work beside it, and keep working while that loop is busy.
TEST_F(NoticeWindowOnX, WorksBesideAWebKitWindowWhoseLoopMayStall) {
  // Tests run as root here; WebKit's sandbox refuses that (never set by the programs).
  if (::geteuid() == 0) ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* dashboard = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(dashboard), 1000, 700);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(dashboard), view);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<h1>ダッシュボード</h1>", "http://127.0.0.1/");
  gtk_widget_show_all(dashboard);
  const auto spin = [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return eventually(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return done();
        },
        limit);
  };
  ASSERT_TRUE(spin([&] { return loaded; }, 20000ms)) << "the web view loads its page";

  auto w = window();
  w->start();
  ASSERT_TRUE(spin([&] { return w->status().running; }, 3000ms));
  const ::Window win = handle(*w);
  gift("viewer");
  ASSERT_TRUE(spin([&] { return x_.viewable(win); }, 3000ms));
  const ::Window dashboard_x = gdk_x11_window_get_xid(gtk_widget_get_window(dashboard));
  EXPECT_TRUE(x_.viewable(dashboard_x));

  // The main loop stalls (a modal dialog elsewhere, a slow handler): notices still come and go.
  configure({{"enabled", false}});
  EXPECT_TRUE(eventually([&] { return !x_.viewable(win); }, 1000ms));
  configure({{"enabled", true}});
  gift("another");
  EXPECT_TRUE(eventually([&] { return x_.viewable(win); }, 1000ms));
  EXPECT_EQ(w->status().error, "");
  spin([] { return false; }, 300ms);
  x_.screenshot("notice_window_beside_webkit.png");

  w->stop();
  EXPECT_FALSE(w->status().running);
  // The dashboard's loop goes on after the notice window is gone.
  bool fired = false;
  g_timeout_add(50, +[](gpointer f) -> gboolean {
    *static_cast<bool*>(f) = true;
    return G_SOURCE_REMOVE;
  }, &fired);
  EXPECT_TRUE(spin([&] { return fired; }, 2000ms));
  EXPECT_TRUE(x_.viewable(dashboard_x));
  gtk_widget_destroy(dashboard);
  spin([] { return false; }, 100ms);
}

// --- under a window manager -------------------------------------------------------------------

// A program that this test started, ended by its id.
class Started {
 public:
  // Standard output and error go to /dev/null; other descriptors are inherited.
  Started(std::vector<std::string> arguments, const std::vector<std::string>& extra_env) {
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    env_ = extra_env;
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error(std::string("cannot start ") + argv[0]);
  }
  ~Started() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

 private:
  pid_t pid_ = -1;
  std::vector<std::string> env_;
};

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// An Xvfb of the test's own with openbox managing it. The display number is the one Xvfb reports
// once it accepts connections; openbox is ready once it has published its check window.
class OpenboxDisplay {
 public:
  OpenboxDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    server_ = std::make_unique<Started>(
        std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", "1920x1080x24",
                                 "-nolisten", "tcp", "-noreset"},
        std::vector<std::string>{});
    ::close(pipe_fds[1]);
    std::string number;
    pollfd readable{pipe_fds[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + 20s;
    char c = 0;
    while (number.empty() || c != '\n') {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0 || ::read(pipe_fds[0], &c, 1) != 1)
        break;
      if (c != '\n') number += c;
    }
    ::close(pipe_fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb reported no display");
    name = ":" + number;
    manager_ = std::make_unique<Started>(std::vector<std::string>{"openbox", "--sm-disable"},
                                         std::vector<std::string>{"DISPLAY=" + name});
    view = std::make_unique<XView>(name.c_str());
    const bool ready = eventually([&] { return view->has_property(view->root(), "_NET_SUPPORTING_WM_CHECK"); }, 20000ms);
    if (!ready) throw std::runtime_error("openbox did not take the display");
    // Openbox publishes its check window before it handles requests: a window mapped then is
    // lost. It is ready once it frames a probe window (mapped again until it does).
    Display* d = view->display();
    const ::Window probe = XCreateSimpleWindow(d, view->root(), 0, 0, 10, 10, 0, 0, 0);
    bool framed = false;
    for (const auto give_up = std::chrono::steady_clock::now() + 20s; !framed && std::chrono::steady_clock::now() < give_up;) {
      XMapWindow(d, probe);
      XSync(d, False);
      framed = eventually([&] { return parent_of(d, probe) != view->root(); }, 500ms);
      if (!framed) XUnmapWindow(d, probe);
    }
    XDestroyWindow(d, probe);
    XSync(d, False);
    if (!framed) throw std::runtime_error("openbox manages no window");
  }

  static ::Window parent_of(Display* d, ::Window w) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    return parent;
  }

  std::string name;
  std::unique_ptr<Started> server_;
  std::unique_ptr<Started> manager_;
  std::unique_ptr<XView> view;  // the test's own connection, gone before the server
};

// The child of the root window that holds `w` (the window manager's frame of a managed window).
::Window top_level(Display* d, ::Window w) {
  for (;;) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

// The place of `w`'s top-level window in the root's stacking order, bottom first; -1 when absent.
int stack_place(Display* d, ::Window w) {
  const ::Window top = top_level(d, w);
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  int place = -1;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i)
      if (children[i] == top) place = static_cast<int>(i);
  }
  if (children) XFree(children);
  return place;
}

// A message to the window manager about `w`, as a pager or the program itself sends it.
void ask_window_manager(XView& x, ::Window w, const char* message, std::array<long, 5> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = x.atom(message);
  e.xclient.format = 32;
  for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(x.display(), x.root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(x.display(), False);
}

::Window active_window(XView& x) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window active = 0;
  if (XGetWindowProperty(x.display(), x.root(), x.atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success && data && count == 1)
    active = static_cast<::Window>(*reinterpret_cast<const long*>(data));
  if (data) XFree(data);
  return active;
}

// A game in full screen under a real window manager, focused: window managers stack such a
// window above every "above" window, yet the notices must stay over it, also when it raises
// itself again or another program's unmanaged window comes up over them.
TEST_F(NoticeWindowOnX, StaysAboveAFocusedFullScreenGameUnderAWindowManager) {
  if (!on_path("openbox")) GTEST_SKIP() << "openbox is not installed (scripts/setup installs it)";
  OpenboxDisplay screen;
  XView& x = *screen.view;
  Display* d = x.display();

  const ::Window game = XCreateSimpleWindow(d, x.root(), 0, 0, 800, 600, 0, 0, 0x202020);
  XStoreName(d, game, "game");
  const Atom fullscreen = x.atom("_NET_WM_STATE_FULLSCREEN");
  XChangeProperty(d, game, x.atom("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&fullscreen), 1);
  XMapWindow(d, game);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] { return x.viewable(game) && top_level(d, game) != game; }, 10000ms))
      << "openbox did not manage the game";
  ask_window_manager(x, game, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
  ASSERT_TRUE(eventually([&] {
    const auto state = x.atoms(game, "_NET_WM_STATE");
    return active_window(x) == game && std::find(state.begin(), state.end(), fullscreen) != state.end() &&
           x.frame(game)[2] == 1920 && x.frame(game)[3] == 1080;
  }, 10000ms)) << "the game is not focused in full screen";

  // The notice window on this display.
  const std::string outer = std::getenv("DISPLAY");
  ::setenv("DISPLAY", screen.name.c_str(), 1);
  auto w = window();
  w->start();
  const bool running = started(*w);
  ::setenv("DISPLAY", outer.c_str(), 1);
  ASSERT_TRUE(running);
  const ::Window win = handle(*w);
  gift("viewer");
  ASSERT_TRUE(eventually([&] { return x.viewable(win); }));
  const auto above_game = [&] { return stack_place(d, win) > stack_place(d, game); };
  EXPECT_TRUE(eventually(above_game)) << "the full-screen game covers the notices";

  // The game raises itself (as it does when it takes the focus back).
  XRaiseWindow(d, game);
  ask_window_manager(x, game, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
  XSync(d, False);
  EXPECT_TRUE(eventually(above_game)) << "covered after the game raised itself";

  // An unmanaged full-screen window (some games make one) raised over everything.
  XSetWindowAttributes unmanaged{};
  unmanaged.override_redirect = True;
  const ::Window cover = XCreateWindow(d, x.root(), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
                                       CWOverrideRedirect, &unmanaged);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_TRUE(eventually([&] { return x.viewable(cover); }));
  EXPECT_TRUE(eventually([&] { return stack_place(d, win) > stack_place(d, cover); })) << "covered by the unmanaged window";

  EXPECT_EQ(active_window(x), game) << "the game keeps the focus";
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_NE(focus, win);
  w->stop();
  XDestroyWindow(d, cover);
  XDestroyWindow(d, game);
  XSync(d, False);
}

}  // namespace
}  // namespace fragtide::desktop
