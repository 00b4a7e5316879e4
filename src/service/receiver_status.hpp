#pragma once
// The connection status a creator sees: the status of the receiver that serves the creator's
// provider, told from the creator's side of the reception selection (receiving, switched off,
// or another profile receiving). Pure: receiver control reads the pieces and asks this.
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/event_sink.hpp"

namespace fragtide::service {

inline constexpr std::string_view kOtherProfileReceiving =
    "別のプロフィールで受信中です。先にそちらで切断してください。";

// The dashboard's name of a provider's receiver.
std::string_view source_label(std::string_view provider);

// The connection snapshot of `user_id` from the snapshot of the receiver serving the creator's
// `profile` ({"provider", "unique_id"}) and the current `selection` (nothing while there is no
// selection row).
Json connection_status(Json receiver_status, const Json& profile,
                       const std::optional<receivers::Selection>& selection, std::int64_t user_id);

}  // namespace fragtide::service
