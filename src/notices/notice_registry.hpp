#pragma once
// The notice state of one running service: which creator the native notice window follows, the
// window itself once the desktop program attached it, each creator's last test notice, and the
// snapshot operation the window polls. It is also the notice queue as event processing and
// logout reach it (the service's NoticeSink), so the desktop launcher finds it through the
// service's seams (registry_of).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "db/database.hpp"
#include "notices/game_notifications.hpp"
#include "service/seams.hpp"

namespace fragtide::notices {

// Shown when no native window is attached (the service runs without the desktop program).
inline constexpr const char* kNativeUnavailable = "Windowsアプリ内で利用できます";
// Shortest time between two test notices of one creator, in seconds.
inline constexpr double kTestGapSeconds = 1.0;

// A copy of the native window's status, taken as one consistent set of members.
struct NativeStatus {
  bool running = false;
  bool capture_excluded = false;
  std::string error;
  std::optional<std::int64_t> hwnd;  // once the window handle exists

  Json to_json() const;
};

// What the registry needs of the native notice window, which the desktop program builds.
class NativeNoticeWindow {
 public:
  virtual ~NativeNoticeWindow() = default;
  // Thread: request workers, several at once. Must return a consistent copy and not block.
  virtual NativeStatus status() const = 0;
};

class NoticeRegistry final : public service::NoticeSink {
 public:
  NoticeRegistry(const db::Database& database, const TimeSource& clock = system_time());

  // --- NoticeSink: event processing and logout ----------------------------------------------
  // Queues a counted gift on the event's connection; unreadable settings count as the defaults.
  void enqueue(db::Connection& c, const service::GiftNotice& notice) override;
  void clear_owner(std::int64_t user_id) override;

  // --- the creator the native window follows -------------------------------------------------
  std::optional<std::int64_t> owner() const;
  void set_owner(std::int64_t user_id);

  // --- the native window (attached by the desktop program) ----------------------------------
  void attach_native(std::shared_ptr<NativeNoticeWindow> window);
  std::shared_ptr<NativeNoticeWindow> native() const;
  // The status the settings routes report: the window's copy, or "not available" without one.
  Json native_status() const;

  // The native window's snapshot source: the owner's private settings and active notices
  // updated after `since` (wall seconds), or the defaults and no notices without an owner. Runs
  // on a connection of its own, without LOCK.
  Json snapshot(double since) const;

  // Records a test request of the creator now unless the last one was less than a second ago
  // (steady clock); false means refused. A refused request is not recorded.
  bool begin_test(std::int64_t user_id);

  SettingsFaults& faults() { return faults_; }
  const TimeSource& clock() const { return clock_; }

 private:
  const db::Database& database_;
  const TimeSource& clock_;
  mutable SettingsFaults faults_;  // reading settings may report a fault
  mutable std::mutex mutex_;  // guards the members below, each replaced whole
  std::optional<std::int64_t> owner_;
  std::shared_ptr<NativeNoticeWindow> native_;
  std::map<std::int64_t, double> last_test_;
};

// The registry installed on a service's seams, or null when the notices are not installed.
NoticeRegistry* registry_of(service::Seams& seams);

}  // namespace fragtide::notices
