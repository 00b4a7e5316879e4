#pragma once
// The small helpers both receivers share: their status counters and the names and messages of
// failures. What the service plugs into a receiver is its EventSink.
#include <exception>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/event_sink.hpp"

namespace fragtide::receivers {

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
