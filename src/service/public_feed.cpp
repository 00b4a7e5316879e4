/*
 * Keeps the frames of watched creators current through one publisher thread; mutex_ guards what it
 * shares with notices and streams. A notice only marks a creator and signals. run() takes the
 * marks, has publish() build with the mutex released, and wakes the streams when the marker moved.
 * Since the last stream may leave during a build, publish() and current() look the creator up
 * again before they store a frame.
 */
#include "service/public_feed.hpp"

#include <pthread.h>

#include <chrono>
#include <vector>

#include "common/json.hpp"
#include "common/log.hpp"

namespace fragtide::service {
namespace {

// How often the publisher looks for changes made without a notice.
constexpr auto kCheckInterval = std::chrono::milliseconds(500);

// Equal markers count as the same state, and publish() then keeps the old frame. Element 0 must
// stay the revision, because stale_creators() compares it with the store; an absent
// gallery_revision becomes null.
Json marker_of(const Json& snapshot) {
  return Json::array({snapshot["revision"], snapshot.value("gallery_revision", Json())});
}

}  // namespace

PublicFeed::PublicFeed(const ServiceCore& core, Builder build) : core_(core), build_(std::move(build)) {
  feed_token_ = core_.changes.subscribe_every([this](std::optional<std::int64_t> user_id) {
    if (user_id) changed(*user_id);
    else changed_all();
  });
  // Started last, when the members that run() uses are initialised.
  thread_ = std::thread([this] { run(); });
}

PublicFeed::~PublicFeed() {
  core_.changes.unsubscribe(feed_token_);
  stop();
}

void PublicFeed::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the publisher cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  signal_.notify_all();
  // A thread cannot join itself, and after the first join joinable() is false, which lets the
  // destructor call stop() again.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::uint64_t PublicFeed::watch(std::int64_t user_id, std::function<void()> wake) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = next_token_++;
  watched_[user_id].streams.emplace(token, std::move(wake));
  owners_.emplace(token, user_id);
  return token;
}

void PublicFeed::unwatch(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  auto owner = owners_.find(token);
  if (owner == owners_.end()) return;
  auto it = watched_.find(owner->second);
  owners_.erase(owner);
  if (it == watched_.end()) return;
  it->second.streams.erase(token);
  // The last overlay of a creator gone: nothing of theirs stays in memory.
  if (it->second.streams.empty()) watched_.erase(it);
}

std::shared_ptr<const PublicFeed::Frame> PublicFeed::held(std::int64_t user_id) const {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(user_id);
  return it == watched_.end() ? nullptr : it->second.frame;
}

std::shared_ptr<const PublicFeed::Frame> PublicFeed::current(std::int64_t user_id) {
  if (auto frame = held(user_id)) return frame;
  const Json snapshot = build_(user_id);
  auto frame = std::make_shared<const Frame>(Frame{marker_of(snapshot), dump(snapshot)});
  std::lock_guard lock(mutex_);
  auto it = watched_.find(user_id);
  // Nobody watches the creator: the caller gets the frame, but it is not kept, as no unwatch()
  // would ever remove it.
  if (it == watched_.end()) return frame;
  // A frame the publisher stored meanwhile was built after a notice, so it is at least as new.
  if (!it->second.frame) it->second.frame = frame;
  return it->second.frame;
}

void PublicFeed::changed(std::int64_t user_id) {
  {
    std::lock_guard lock(mutex_);
    // Without streams there is no frame to renew; a later current() builds from the store anyway.
    if (!watched_.contains(user_id)) return;
    dirty_.insert(user_id);
  }
  signal_.notify_one();
}

void PublicFeed::changed_all() {
  {
    std::lock_guard lock(mutex_);
    all_dirty_ = true;
  }
  signal_.notify_one();
}

bool PublicFeed::publish(std::int64_t user_id) {
  Json snapshot;
  try {
    snapshot = build_(user_id);
  } catch (const Refusal&) {
    return false;  // the creator is gone: their overlays keep what they show
  } catch (...) {
    // The store is busy or out of descriptors: the next check tries again.
    log::warning("live_state", "Public snapshot not rebuilt: " + log::current_exception_type());
    std::lock_guard lock(mutex_);
    retry_.insert(user_id);
    return false;
  }
  auto frame = std::make_shared<const Frame>(Frame{marker_of(snapshot), dump(snapshot)});
  std::lock_guard lock(mutex_);
  auto it = watched_.find(user_id);
  if (it == watched_.end()) return false;
  if (it->second.frame && it->second.frame->marker == frame->marker) return false;
  it->second.frame = std::move(frame);
  return true;
}

// The callbacks run with mutex_ held, so a wake that calls back into the feed would deadlock. In
// return, once unwatch() has returned, that stream's wake is not called again.
void PublicFeed::wake_streams(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  auto it = watched_.find(user_id);
  if (it == watched_.end()) return;
  for (auto& [token, wake] : it->second.streams) wake();
}

// Copies the held revisions under the mutex, then queries without it so that streams are not
// blocked by the store. A frame built for revision 7 with 8 in the store makes its creator stale;
// a creator without a frame has nothing to compare.
std::set<std::int64_t> PublicFeed::stale_creators() {
  std::map<std::int64_t, Json> built;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [user_id, watched] : watched_)
      if (watched.frame) built.emplace(user_id, watched.frame->marker[0]);
  }
  std::set<std::int64_t> stale;
  if (built.empty()) return stale;
  const auto rows = core_.database.unit(1.0, [](db::Connection& c) {
    return c.query("SELECT id, revision FROM users");
  });
  for (const auto& row : rows) {
    auto it = built.find(row["id"].get<std::int64_t>());
    if (it != built.end() && it->second != row["revision"]) stale.insert(it->first);
  }
  return stale;
}

void PublicFeed::run() {
  pthread_setname_np(pthread_self(), "mirvo-live-feed");
  std::optional<std::int64_t> seen_version = core_.database.data_version();
  Json seen_catalog = Json();
  if (auto v = core_.seams.catalog().version()) seen_catalog = *v;
  auto next_check = std::chrono::steady_clock::now() + kCheckInterval;

  std::unique_lock lock(mutex_);
  while (!stopping_) {
    signal_.wait_until(lock, next_check, [&] { return stopping_ || all_dirty_ || !dirty_.empty(); });
    if (stopping_) break;
    // Marks are taken and cleared in one locked step: a notice that arrives during the builds
    // below marks the creator anew for the next round.
    std::set<std::int64_t> work = std::move(dirty_);
    dirty_.clear();
    bool all = std::exchange(all_dirty_, false);
    // Judged by the clock and not by what ended the wait, so a steady run of notices cannot put
    // the check off.
    const bool check = std::chrono::steady_clock::now() >= next_check;
    lock.unlock();

    if (check) {
      next_check = std::chrono::steady_clock::now() + kCheckInterval;
      {
        std::lock_guard relock(mutex_);
        work.merge(retry_);
        // merge() leaves behind the ids that `work` already had, hence the clear.
        retry_.clear();
      }
      Json catalog = Json();
      if (auto v = core_.seams.catalog().version()) catalog = *v;
      if (catalog != seen_catalog) {
        seen_catalog = std::move(catalog);
        all = true;
      }
      const auto version = core_.database.data_version();
      if (version != seen_version) {
        try {
          work.merge(stale_creators());
          // Moved on only after the scan succeeded, so a failed one is repeated at the next check.
          // The version was read before the scan, so a commit during it still shows as a
          // difference next time.
          seen_version = version;
        } catch (...) {
          log::warning("live_state", "Store check failed: " + log::current_exception_type());
        }
      }
    }
    if (all) {
      std::lock_guard relock(mutex_);
      for (const auto& [user_id, watched] : watched_) work.insert(user_id);
    }
    for (std::int64_t user_id : work)
      if (publish(user_id)) wake_streams(user_id);
    lock.lock();
  }
}

}  // namespace fragtide::service
