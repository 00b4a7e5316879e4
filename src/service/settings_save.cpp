/*
 * Commits a settings write together with its cloud mark, then tells the listeners and answers with
 * a fresh snapshot.
 */
#include "service/settings_save.hpp"

#include <mutex>

#include "service/live_state.hpp"

namespace fragtide::service {

Json save_settings(const ServiceCore& core, std::int64_t user_id, const std::string& session_key,
                   const std::function<void(db::Connection&)>& write) {
  {
    // Ends with the inner block, so the slow steps below hold up no writer.
    std::lock_guard lock(core.lock);
    core.database.unit([&](db::Connection& c) {
      write(c);
      core.seams.cloud().mark_pending(c, user_id);
    });
  }
  core.changes.notify(user_id);
  core.seams.cloud().after_save(user_id, session_key);
  return user_snapshot(core, user_id, false);
}

}  // namespace fragtide::service
