#pragma once
// The gift notice window of the desktop program: the creator's active gift notices as cards in
// a small click-through window above the game, polled from the notice queue every 150 ms.
//
// It runs on a thread of its own with its own GLib main context and its own connection to the
// X server, and draws with Xlib, Cairo and Pango directly rather than through GTK. GTK 3 may be
// used from one thread only, and that thread is the desktop program's main thread running the
// WebKitGTK dashboard; a GTK window for the notices would have to live on that loop, where a
// slow notice query would stall the dashboard and where the window could not run before the
// main loop does or after it ended. Plain Xlib on a private connection shares nothing with GDK
// (libX11 is thread-safe since 1.8), so start() and stop() keep their contract no matter what
// the main thread is doing.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "notices/notice_registry.hpp"

namespace fragtide::desktop {

class GameNoticeWindow final : public notices::NativeNoticeWindow {
 public:
  // The notice state as of a time: `settings` and the `active` notices updated after it.
  using Snapshot = std::function<Json(double since)>;
  // Makes the picture file of a 64-hex-digit key exist in the catalog's cache; may throw.
  using Loader = std::function<void(const std::string& key)>;

  static constexpr const char* kTitle = "MIRVO STREAM ゲーム専用ギフト通知";
  static constexpr int kPollMilliseconds = 150;
  static constexpr int kStopWaitMilliseconds = 3000;

  // `cache` is the gift catalog's folder (pictures in its images/ folder as <key>.bin),
  // `mascot` the picture that stands in for a missing one. The clock's wall time at
  // construction is `started`: only notices updated later are ever shown. Its steady time
  // spaces picture fetches.
  GameNoticeWindow(Snapshot snapshot, std::filesystem::path cache, std::filesystem::path mascot,
                   Loader loader = {}, const TimeSource& clock = system_time());
  ~GameNoticeWindow() override;  // stops the window
  GameNoticeWindow(const GameNoticeWindow&) = delete;
  GameNoticeWindow& operator=(const GameNoticeWindow&) = delete;

  // Starts the window's thread; it builds the window and polls until stop(). A thread that
  // cannot be created leaves the error "ゲーム通知を起動できません：<kind>" and nothing else.
  // Does nothing while running or once stopped.
  void start();
  // Ends the polling, closes the window and waits up to 3 s for the thread; then refuses new
  // picture fetches and waits up to 3 s for running ones. The snapshot operation (and what it
  // holds) is let go when the thread ends: at once when it ended within the wait, else when it
  // does end, never while it may still poll.
  void stop();
  // Starts a background fetch of one gift picture (at most 3 at once, each key once a minute).
  void ensure_image(const std::string& key);

  // Thread: any. A consistent copy.
  notices::NativeStatus status() const override;
  double started() const;

  // What the window has done so far, for diagnostics and tests: polls, rebuilt contents,
  // paints onto the screen, fade-ins and beeps.
  struct Activity {
    std::uint64_t ticks = 0;
    std::uint64_t redraws = 0;
    std::uint64_t paints = 0;
    std::uint64_t fades = 0;
    std::uint64_t beeps = 0;
  };
  Activity activity() const;

 private:
  struct Core;
  // Shared with the window's thread, which may outlive this object if it does not end in time.
  std::shared_ptr<Core> core_;
};

}  // namespace fragtide::desktop
