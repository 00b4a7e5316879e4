#pragma once
// The public live state held in memory for the overlays. Per creator with open public streams it
// keeps the newest public snapshot, already written out as the frame every stream sends. A
// change notice (ChangeFeed) marks the creator; one publisher thread rebuilds each marked
// creator's snapshot once and wakes that creator's streams, which then send the shared frame
// without touching the store. So an overlay costs nothing while nothing changes, and a change
// costs one store read per creator however many overlays show it.
//
// Notices come from this process's writers. Twice a second the publisher also looks whether the
// store changed without one (another process, a writer that does not notify) and whether the
// catalog version moved, and publishes what did.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/errors.hpp"
#include "service/core.hpp"

namespace fragtide::service {

class PublicFeed {
 public:
  // One published public snapshot: the change marker it was built for and its frame text.
  struct Frame {
    Json marker;
    std::string text;
  };
  using Builder = std::function<Json(std::int64_t user_id)>;

  // `build` makes a creator's public snapshot (a store read; Refusal 404 for an unknown one).
  PublicFeed(const ServiceCore& core, Builder build);
  ~PublicFeed();
  PublicFeed(const PublicFeed&) = delete;
  PublicFeed& operator=(const PublicFeed&) = delete;

  // Registers a stream of the creator; `wake` is called (from the publisher thread) whenever a
  // new frame is published. Returns a token for unwatch. Any thread.
  std::uint64_t watch(std::int64_t user_id, std::function<void()> wake);
  void unwatch(std::uint64_t token);

  // Ends the publisher thread (idempotent; the destructor calls it too). The service stops the
  // feed when the server stops serving, before the subsystems whose interfaces the publisher
  // calls (catalog version, snapshot members) are destroyed.
  void stop();

  // The creator's newest frame, built now on the caller's thread when none is held yet (a
  // blocking store read: call it from a worker). Throws Refusal 404 for an unknown creator.
  std::shared_ptr<const Frame> current(std::int64_t user_id);
  // The frame held in memory, or null; never blocks on the store.
  std::shared_ptr<const Frame> held(std::int64_t user_id) const;

 private:
  struct Watched {
    std::map<std::uint64_t, std::function<void()>> streams;
    std::shared_ptr<const Frame> frame;
  };
  void changed(std::int64_t user_id);
  void changed_all();
  void run();
  // Rebuilds the creator's frame; returns whether its marker moved (streams must be woken).
  bool publish(std::int64_t user_id);
  void wake_streams(std::int64_t user_id);
  // Creators whose stored revision differs from the one their frame was built for.
  std::set<std::int64_t> stale_creators();

  const ServiceCore& core_;
  Builder build_;
  std::uint64_t feed_token_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable signal_;
  bool stopping_ = false;
  bool all_dirty_ = false;
  std::set<std::int64_t> dirty_;
  std::set<std::int64_t> retry_;  // rebuilds that failed, tried again at the next check
  std::map<std::int64_t, Watched> watched_;
  std::map<std::uint64_t, std::int64_t> owners_;  // stream token -> creator
  std::uint64_t next_token_ = 1;
  std::thread thread_;
};

}  // namespace fragtide::service
