/*
 * Ties the notice queue to the running program by supplying its clock and database and by holding
 * the current owner, the native window and the last test times. One mutex guards these three;
 * accessors copy a value out under it, so window and database calls run unlocked.
 */
#include "notices/notice_registry.hpp"

namespace fragtide::notices {

Json NativeStatus::to_json() const {
  Json out{{"running", running}, {"capture_excluded", capture_excluded}, {"error", error}};
  if (hwnd) out["hwnd"] = *hwnd;
  return out;
}

NoticeRegistry::NoticeRegistry(const db::Database& database, const TimeSource& clock)
    : database_(database), clock_(clock) {}

void NoticeRegistry::enqueue(db::Connection& c, const service::GiftNotice& notice) {
  notices::enqueue(c, notice, clock_.wall_seconds(), &faults_);
}

void NoticeRegistry::clear_owner(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  // A late clear for a former owner leaves the current one in place.
  if (owner_ == user_id) owner_.reset();
}

std::optional<std::int64_t> NoticeRegistry::owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void NoticeRegistry::set_owner(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  owner_ = user_id;
}

void NoticeRegistry::attach_native(std::shared_ptr<NativeNoticeWindow> window) {
  std::lock_guard lock(mutex_);
  native_ = std::move(window);
}

std::shared_ptr<NativeNoticeWindow> NoticeRegistry::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

Json NoticeRegistry::native_status() const {
  // The window's own lock is taken outside ours: the copy holds the window alive.
  if (const auto window = native()) return window->status().to_json();
  return NativeStatus{false, false, kNativeUnavailable, std::nullopt}.to_json();
}

Json NoticeRegistry::snapshot(double since) const {
  const auto who = owner();
  // Without an owner the database is not touched, and the reply has no history member.
  if (!who) return Json{{"settings", defaults()}, {"active", Json::array()}};
  Json s = database_.unit([&](db::Connection& c) {
    return notices::snapshot(c, *who, false, since, clock_.wall_seconds(),
                             &faults_);
  });
  return s;
}

// Check and update share one lock, so two simultaneous requests cannot both pass. A refused
// attempt leaves the stored time alone, so retrying does not lengthen the wait.
bool NoticeRegistry::begin_test(std::int64_t user_id) {
  const double now = clock_.steady_seconds();
  std::lock_guard lock(mutex_);
  const auto it = last_test_.find(user_id);
  if (it != last_test_.end() && now - it->second < kTestGapSeconds) return false;
  last_test_[user_id] = now;
  return true;
}

// Null when the installed notice sink is of another type, so callers must check.
NoticeRegistry* registry_of(service::Seams& seams) {
  return dynamic_cast<NoticeRegistry*>(&seams.notices());
}

}  // namespace fragtide::notices
