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
#include "receivers/event_sink.hpp"

namespace fragtide::receivers {

// Returns the current selection, or nothing when no creator is selected for this receiver.
// Called on the receiver's own threads; may throw (a busy database, for example).
using SettingsFn = std::function<std::optional<Selection>()>;

// Applies one event (kind "like", "follow" or "gift") for the selection the receiver connected
// under. Returns the event result object ({"ok", "applied", "reason" | "field", "delta"}); may
// throw, for example when the store stays busy.
using ApplyFn = std::function<Json(const Selection& selection, const std::string& kind, const Json& data)>;

// Several events taken in together (frames that were already waiting), applied in order in one
// unit of the store. Each gets its own outcome: the event result object, or the failure of that
// event alone. Throws LocalStoreFailure when the store could not take the batch at all (then
// nothing of it was written and the receiver offers it again).
struct BatchItem {
  std::string kind;
  Json data;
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
