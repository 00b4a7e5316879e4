/*
 * Keeps listeners in a map by token and calls them on the notifying thread with mutex_ held, so
 * once unsubscribe returns, the removed listener is neither running nor called again.
 */
#include "service/change_feed.hpp"

#include <vector>

namespace fragtide::service {

std::uint64_t ChangeFeed::subscribe(std::int64_t user_id, Listener listener) {
  std::lock_guard lock(mutex_);
  auto token = next_token_++;
  // The wrapper drops the argument, so both kinds of listener fit one map.
  listeners_.emplace(token, Entry{user_id, [listener = std::move(listener)](std::optional<std::int64_t>) {
                                    listener();
                                  }});
  return token;
}

std::uint64_t ChangeFeed::subscribe_every(std::function<void(std::optional<std::int64_t>)> listener) {
  std::lock_guard lock(mutex_);
  auto token = next_token_++;
  listeners_.emplace(token, Entry{std::nullopt, std::move(listener)});
  return token;
}

void ChangeFeed::unsubscribe(std::uint64_t token) {
  std::lock_guard lock(mutex_);
  listeners_.erase(token);
}

void ChangeFeed::notify(std::int64_t user_id) {
  // mutex_ is not recursive: a listener that calls back into the feed would deadlock here.
  std::lock_guard lock(mutex_);
  for (auto& [token, entry] : listeners_)
    if (!entry.user_id || *entry.user_id == user_id) entry.listener(user_id);
}

void ChangeFeed::notify_all() {
  std::lock_guard lock(mutex_);
  for (auto& [token, entry] : listeners_) entry.listener(std::nullopt);
}

}  // namespace fragtide::service
