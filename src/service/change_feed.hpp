#pragma once
// In-process change signal: writers call notify(creator) right after a commit that changed what
// the creator's streams show; every open stream of that creator is woken at once instead of
// waiting for its next poll. Listeners must be cheap and thread-safe (a WebSocket wake()).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

namespace fragtide::service {

class ChangeFeed {
 public:
  using Listener = std::function<void()>;

  // Returns a token for unsubscribe().
  std::uint64_t subscribe(std::int64_t user_id, Listener listener);
  // Hears every notice: listener(creator) for notify, listener(nullopt) for notify_all.
  std::uint64_t subscribe_every(std::function<void(std::optional<std::int64_t>)> listener);
  void unsubscribe(std::uint64_t token);
  void notify(std::int64_t user_id);
  // Wakes every stream (changes that concern all creators, such as the catalog version).
  void notify_all();

 private:
  struct Entry {
    std::optional<std::int64_t> user_id;  // nullopt: every notice
    std::function<void(std::optional<std::int64_t>)> listener;
  };
  std::mutex mutex_;
  std::uint64_t next_token_ = 1;
  std::map<std::uint64_t, Entry> listeners_;
};

}  // namespace fragtide::service
