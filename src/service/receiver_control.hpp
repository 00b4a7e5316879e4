#pragma once
// Receiver selection and connection control. Live events are received for one creator at a time:
// the selection (owner, enabled, generation) names that creator, and each creator's live profile
// picks the TikFinity relay or TikTok LIVE directly. This object owns both receivers and gives
// each its EventSink: the receiver's settings, and the gate that checks every received event
// against the current selection under LOCK before it is processed. It also starts and stops the
// receivers with the server and reports their status (receiver_status.hpp); the routes that
// change the selection are in receiver_routes.hpp.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "receivers/event_sink.hpp"
#include "receivers/tikfinity.hpp"
#include "receivers/tiktok_direct.hpp"
#include "service/core.hpp"
#include "service/seams/receiver_link.hpp"

namespace fragtide::service {

// The creator's live profile on the unit of work `c`: {"provider": ..., "unique_id": ...}, the
// default profile for a creator without a row.
Json live_profile_on(db::Connection& c, std::int64_t user_id);

class ReceiverControl final : public ReceiverLink {
 public:
  ReceiverControl(const ServiceCore& core, receivers::TikFinityOptions tikfinity,
                  receivers::DirectOptions direct);
  ~ReceiverControl();

  // The selection (owner, enabled, generation; unique_id empty), read with a 1-second timeout.
  std::optional<receivers::Selection> receiver_selection() const;
  // {"provider": ..., "unique_id": ...}; the default profile for a creator without a row.
  Json live_profile(std::int64_t user_id) const;
  // Settings of the TikFinity receiver: the selection while its owner uses the relay.
  std::optional<receivers::Selection> tikfinity_selection() const;
  // Settings of the direct receiver: the selection with the owner's TikTok id while the owner
  // uses direct reception and has an id.
  std::optional<receivers::Selection> direct_selection() const;
  // Both receivers re-read their settings promptly.
  void notify_receivers() override;
  // The gate between the receiver of `provider` ("tikfinity" or "tiktoklive") and event
  // processing: the events of one selection, in order and in one unit of work, each with its own
  // outcome (EventSink::apply). A single event is a batch of one.
  std::vector<receivers::ApplyOutcome> apply_received(const receivers::Selection& selection,
                                                      std::span<const receivers::IncomingEvent> events,
                                                      const std::string& provider);
  Json connection_snapshot(std::int64_t user_id) const override;

  // Serving lifetime: start both receivers; stop the direct one, then the TikFinity one.
  void start();
  void stop();

  receivers::TikFinityReceiver& tikfinity() { return *tikfinity_; }
  receivers::TikTokDirectReceiver& direct() { return *direct_; }

 private:
  class ProviderSink;

  bool stopping(const std::string& provider) const;
  using OwnerSelection = std::optional<std::pair<receivers::Selection, Json>>;
  // The selection with its owner's live profile, read together.
  OwnerSelection owner_selection() const;
  // The same on the writer connection `c`, from memory while no other connection has committed
  // since it was last read (SQLite's data_version of `c` tells): every frame asks for it, and it
  // changes only when a creator connects, disconnects, resets or edits the live profile.
  OwnerSelection owner_selection_on(db::Connection& c) const;

  const ServiceCore& core_;
  struct CachedSelection {
    std::int64_t data_version;
    OwnerSelection value;
  };
  // Guarded by the writer connection's own serialisation (only read and written in its units).
  mutable std::optional<CachedSelection> cached_selection_;
  // The sinks outlive the receivers that call them.
  std::unique_ptr<ProviderSink> tikfinity_sink_;
  std::unique_ptr<ProviderSink> direct_sink_;
  std::unique_ptr<receivers::TikFinityReceiver> tikfinity_;
  std::unique_ptr<receivers::TikTokDirectReceiver> direct_;
};

}  // namespace fragtide::service
