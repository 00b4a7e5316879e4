#include "service/receiver_control.hpp"

#include <algorithm>
#include <chrono>
#include <future>

#include "common/log.hpp"
#include "service/events.hpp"
#include "service/receiver_status.hpp"

namespace fragtide::service {
namespace {

using namespace std::chrono_literals;

// Stops one receiver on a thread of its own and waits; a failure is logged, never thrown, so
// that the other receiver is still stopped.
template <class Receiver>
void stop_receiver(Receiver& receiver, std::string_view name) {
  auto done = std::async(std::launch::async, [&receiver] { receiver.stop(); });
  try {
    done.get();
  } catch (...) {
    log::error("receiver_control", std::string(name) + " did not stop: " + log::current_exception_type());
  }
}

// Whether the stored selection is still the one an event was received under, for its provider.
bool still_selected(const std::optional<std::pair<receivers::Selection, Json>>& current,
                    const receivers::Selection& selection, const std::string& provider) {
  return current && current->first.owner == selection.owner && current->first.enabled == selection.enabled &&
         current->first.generation == selection.generation && current->second["provider"] == provider;
}

}  // namespace

// One receiver's way into the service: its provider's settings, the gate for its events and the
// gift catalog.
class ReceiverControl::ProviderSink final : public receivers::EventSink {
 public:
  ProviderSink(ReceiverControl& control, std::string provider)
      : control_(control), provider_(std::move(provider)) {}

  std::optional<receivers::Selection> selection() override {
    return provider_ == "tiktoklive" ? control_.direct_selection() : control_.tikfinity_selection();
  }
  std::vector<receivers::ApplyOutcome> apply(const receivers::Selection& selection,
                                             std::span<const receivers::IncomingEvent> events) override {
    return control_.apply_received(selection, events, provider_);
  }
  std::optional<Json> find_gift(const std::string& gift_id) override {
    return control_.core_.seams.catalog().find(gift_id);
  }

 private:
  ReceiverControl& control_;
  const std::string provider_;
};

Json live_profile_on(db::Connection& c, std::int64_t user_id) {
  auto row = c.query_one("SELECT provider, unique_id FROM live_profiles WHERE user_id = ?", {user_id});
  if (!row) return Json{{"provider", "tikfinity"}, {"unique_id", ""}};
  return *row;
}

ReceiverControl::ReceiverControl(const ServiceCore& core, receivers::TikFinityOptions tikfinity,
                                 receivers::DirectOptions direct)
    : core_(core),
      tikfinity_sink_(std::make_unique<ProviderSink>(*this, "tikfinity")),
      direct_sink_(std::make_unique<ProviderSink>(*this, "tiktoklive")),
      tikfinity_(std::make_unique<receivers::TikFinityReceiver>(*tikfinity_sink_, std::move(tikfinity))),
      direct_(std::make_unique<receivers::TikTokDirectReceiver>(*direct_sink_, std::move(direct))) {}

ReceiverControl::~ReceiverControl() { stop(); }

std::optional<receivers::Selection> ReceiverControl::receiver_selection() const {
  auto row = core_.database.unit(1.0, [](db::Connection& c) {
    return c.query_one("SELECT user_id, enabled, generation FROM receiver_settings WHERE id = 1");
  });
  if (!row) return std::nullopt;
  return receivers::Selection{(*row)["user_id"].get<std::int64_t>(),
                              (*row)["enabled"].get<std::int64_t>() != 0,
                              (*row)["generation"].get<std::int64_t>(), ""};
}

Json ReceiverControl::live_profile(std::int64_t user_id) const {
  return core_.database.unit(1.0, [&](db::Connection& c) { return live_profile_on(c, user_id); });
}

ReceiverControl::OwnerSelection ReceiverControl::owner_selection_on(db::Connection& c) const {
  const std::int64_t version = c.data_version();
  if (c.kept() && cached_selection_ && cached_selection_->data_version == version)
    return cached_selection_->value;
  OwnerSelection value;
  if (auto row = c.query_one("SELECT user_id, enabled, generation FROM receiver_settings WHERE id = 1")) {
    receivers::Selection selection{(*row)["user_id"].get<std::int64_t>(),
                                   (*row)["enabled"].get<std::int64_t>() != 0,
                                   (*row)["generation"].get<std::int64_t>(), ""};
    value = std::pair{selection, live_profile_on(c, selection.owner)};
  }
  // A commit by another connection between the version read and the rows only makes the next
  // call read again.
  if (c.kept()) cached_selection_ = CachedSelection{version, value};
  return value;
}

ReceiverControl::OwnerSelection ReceiverControl::owner_selection() const {
  // The receivers ask for every frame they take in: served from memory on the writer connection.
  return core_.database.writer_unit(1.0, [&](db::Connection& c) { return owner_selection_on(c); });
}

std::optional<receivers::Selection> ReceiverControl::tikfinity_selection() const {
  auto current = owner_selection();
  if (!current || current->second["provider"] != "tikfinity") return std::nullopt;
  return current->first;
}

std::optional<receivers::Selection> ReceiverControl::direct_selection() const {
  auto current = owner_selection();
  if (!current) return std::nullopt;
  const Json& profile = current->second;
  if (profile["provider"] != "tiktoklive" || profile["unique_id"] == "") return std::nullopt;
  current->first.unique_id = profile["unique_id"].get<std::string>();
  return current->first;
}

void ReceiverControl::notify_receivers() {
  tikfinity_->changed();
  direct_->changed();
}

bool ReceiverControl::stopping(const std::string& provider) const {
  return provider == "tiktoklive" ? direct_->stopping() : tikfinity_->stopping();
}

std::vector<receivers::ApplyOutcome> ReceiverControl::apply_received(
    const receivers::Selection& selection, std::span<const receivers::IncomingEvent> events,
    const std::string& provider) {
  // What can be decided without the store is decided once, outside the retries.
  std::vector<std::optional<LiveEvent>> live(events.size());
  std::vector<receivers::ApplyOutcome> decided(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    try {
      LiveEvent event = read_event(events[i], true, provider);
      if (auto reason = refusal_before_store(event)) decided[i].result = not_applied(*reason);
      else live[i] = std::move(event);
    } catch (...) {
      decided[i].failure = std::current_exception();
    }
  }
  if (std::none_of(live.begin(), live.end(), [](const auto& e) { return e.has_value(); })) return decided;
  for (int attempt = 1;; ++attempt) {
    // Never wait forever for LOCK: a receiver that is stopping gives up at the next try.
    std::unique_lock lock(core_.lock, std::defer_lock);
    while (!lock.try_lock_for(100ms))
      if (stopping(provider))
        return std::vector<receivers::ApplyOutcome>(events.size(), {not_applied("stopping"), nullptr});
    auto outcomes = decided;
    bool changed = false;
    try {
      core_.database.writer_unit(1.0, [&](db::Connection& c) {
        // Compared under LOCK against the stored selection: an event received before a connect,
        // disconnect, profile change or reset carries the old generation and is never counted.
        const auto current = owner_selection_on(c);
        // One transaction for the batch (a savepoint outside any transaction starts one; the
        // unit's commit ends it), so that the events' own savepoints below nest inside it.
        c.exec("SAVEPOINT batch");
        const bool fenced = stopping(provider) || !still_selected(current, selection, provider);
        for (std::size_t i = 0; i < events.size(); ++i) {
          if (!live[i]) continue;
          if (fenced) {
            outcomes[i].result = not_applied("selection changed");
            continue;
          }
          if (!selection.enabled) {
            outcomes[i].result = not_applied("disabled");
            continue;
          }
          // Each event in a savepoint of its own: one that the store refuses takes back only its
          // own writes, as it would alone.
          c.exec("SAVEPOINT event");
          try {
            bool event_changed = false;
            outcomes[i].result = process_event_in(c, core_, selection.owner, *live[i], event_changed);
            c.exec("RELEASE event");
            changed = changed || event_changed;
          } catch (const db::Error& failure) {
            if (!dynamic_cast<const db::ConstraintError*>(&failure)) throw;  // the store itself: retry all
            c.exec("ROLLBACK TO event");
            c.exec("RELEASE event");
            outcomes[i].failure = std::current_exception();
          } catch (...) {
            c.exec("ROLLBACK TO event");
            c.exec("RELEASE event");
            outcomes[i].failure = std::current_exception();
          }
        }
      });
    } catch (const db::Error& failure) {
      // A busy or locked store, or none to open: nothing of the batch was written. Release LOCK
      // and try again; after the third failure the receiver keeps the events and offers them
      // again later.
      if (attempt >= 3) throw receivers::LocalStoreFailure(failure.what());
      continue;
    }
    lock.unlock();
    if (changed) core_.changes.notify(selection.owner);
    return outcomes;
  }
}

Json ReceiverControl::connection_snapshot(std::int64_t user_id) const {
  const auto selection = receiver_selection();
  const Json profile = live_profile(user_id);
  Json status = profile["provider"] == "tiktoklive" ? direct_->snapshot() : tikfinity_->snapshot();
  return connection_status(std::move(status), profile, selection, user_id);
}

void ReceiverControl::start() {
  tikfinity_->start();
  direct_->start();
}

void ReceiverControl::stop() {
  stop_receiver(*direct_, "direct receiver");
  stop_receiver(*tikfinity_, "TikFinity receiver");
}

}  // namespace fragtide::service
