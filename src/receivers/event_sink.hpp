#pragma once
// EventSink: the one way from a live event receiver into the service. The service gives each
// receiver its own sink; through it the receiver learns for whom (if anyone) to receive, hands
// over the events it took in, and completes a gift from the catalog. Receiver control implements
// it; the receivers' tests use fakes.
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "receivers/incoming_event.hpp"

namespace fragtide::receivers {

// The reception selection: the selected creator, whether reception is on, and the generation
// that the service raises on every change of reception. The direct receiver's selection also
// carries the creator's TikTok user id (empty for the TikFinity receiver). Receivers treat it as
// opaque: enabled or not, and equal value by value or not.
struct Selection {
  std::int64_t owner = 0;
  bool enabled = false;
  std::int64_t generation = 0;
  std::string unique_id;

  bool operator==(const Selection&) const = default;
};

// What became of one event: the event result object ({"ok", "applied", "reason"} or {"ok",
// "applied", "field", "delta"}), or the failure of that event alone.
struct ApplyOutcome {
  Json result;
  std::exception_ptr failure;
};

// The service could not use its own store for the events (no descriptor to open it, the store
// stays busy): they are sound, so the receiver keeps them and offers them again, in order,
// instead of counting them as rejected. Nothing of them was written.
class LocalStoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EventSink {
 public:
  virtual ~EventSink() = default;

  // The current selection for this receiver, or nothing when no creator is selected for it.
  // Thread: the receiver's own threads (its worker loop, its event loop), whenever it must know
  // whether and for whom to receive: before connecting, between frames, before and after every
  // event. Held: nothing of the receiver (its status lock is never held). May block briefly on
  // the store (a 1-second busy timeout) and may throw, for example while the store is busy; the
  // receiver then shows that it cannot read its settings and asks again.
  virtual std::optional<Selection> selection() = 0;

  // Applies `events`, taken in under `selection`, in their order and in one unit of the store;
  // returns one outcome per event, in the same order, each as if the event had come alone.
  // Events of an older selection, or of a receiver that is stopping, are answered without being
  // counted ("selection changed", "stopping"), as is every event of a disabled selection
  // ("disabled").
  // Thread: one of the receiver's threads, one call at a time per receiver, so that a receiver's
  // events are applied in the order they arrived. Held: nothing of the receiver. Blocks on the
  // service's process-wide lock and the store (a 1-second busy timeout per attempt) but gives up
  // once the receiver is stopping. Throws LocalStoreFailure when the store could not take the
  // events at all; the receiver must then offer the same events again, before any later one.
  virtual std::vector<ApplyOutcome> apply(const Selection& selection,
                                          std::span<const IncomingEvent> events) = 0;

  // A copy of the catalog entry of a numeric gift id, or nothing; the direct receiver completes a
  // gift's name and type from it and hands it on with the event.
  // Thread: the receiver's event loop. Held: nothing. Must not block: an in-memory lookup.
  virtual std::optional<Json> find_gift(const std::string& /*gift_id*/) { return std::nullopt; }
};

}  // namespace fragtide::receivers
