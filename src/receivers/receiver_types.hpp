#pragma once
// What the service plugs into a live event receiver: the selection it reads, the callback that
// applies one event, and the small helpers both receivers share.
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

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

// Returns the current selection, or nothing when no creator is selected for this receiver.
// Called on the receiver's own threads; may throw (a busy database, for example).
using SettingsFn = std::function<std::optional<Selection>()>;

// Applies one event (kind "like", "follow" or "gift") for the selection the receiver connected
// under. Returns the event result object ({"ok", "applied", "reason" | "field", "delta"}); may
// throw, for example when the store stays busy.
using ApplyFn = std::function<Json(const Selection& selection, const std::string& kind, const Json& data)>;

// The service could not use its own store for an event (no descriptor to open it, the store
// stays busy): the frame itself is sound, so a receiver keeps it and applies it again, in order,
// instead of counting it as rejected.
class LocalStoreFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Several events taken in together (frames that were already waiting), applied in order in one
// unit of the store. Each gets its own outcome: the event result object, or the failure of that
// event alone. Throws LocalStoreFailure when the store could not take the batch at all (then
// nothing of it was written and the receiver offers it again).
struct BatchItem {
  std::string kind;
  Json data;
};
struct ApplyOutcome {
  Json result;
  std::exception_ptr failure;
};
using ApplyBatchFn =
    std::function<std::vector<ApplyOutcome>(const Selection& selection, const std::vector<BatchItem>& items)>;

// Status text shown while the selection cannot be read (both receivers retry).
inline constexpr std::string_view kSettingsUnreadable = "受信設定を読み込めません。再試行します。";

// Adds one to a counter member of a receiver's status record (received, applied, rejected).
void bump(Json& status, const char* counter);

// Short type name of a failure for status texts and log lines: the failure kind's own name for
// connection and library failures, else the exception type without its namespaces.
std::string failure_type_name(const std::exception_ptr& failure);

// The failure's message (what()), or the type name when it has none.
std::string failure_message(const std::exception_ptr& failure);

}  // namespace fragtide::receivers
