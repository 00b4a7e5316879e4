/*
 * Turns one receiver's status into the view of one creator: provider, id and ownership are set in
 * each case, while state and label are overwritten unless this creator owns an enabled selection.
 */
#include "service/receiver_status.hpp"

namespace fragtide::service {

std::string_view source_label(std::string_view provider) {
  return provider == "tiktoklive" ? "TikTok LIVE（直接接続）" : "TikFinity";
}

Json connection_status(Json status, const Json& profile, const std::optional<receivers::Selection>& selection,
                       std::int64_t user_id) {
  const bool owner = selection && selection->owner == user_id;
  status["provider"] = profile["provider"];
  status["unique_id"] = profile["unique_id"];
  status["source_label"] = source_label(profile["provider"].get<std::string>());
  status["owner"] = owner;
  status["enabled"] = selection && selection->enabled;
  if (!owner) status["last_event"] = nullptr;
  // While another creator receives, retry_in, live_state and live_label stay as the receiver gave
  // them. An owner who switched reception off takes the second branch, yet keeps last_event.
  if (selection && selection->enabled && !owner) {
    status["state"] = "disconnected";
    status["label"] = "未接続";
    status["last_error"] = kOtherProfileReceiving;
  } else if (!selection || !selection->enabled) {
    status["state"] = "disconnected";
    status["label"] = "未接続";
    status["retry_in"] = 0;
    status["last_error"] = "";
    status["live_state"] = "unknown";
    status["live_label"] = "配信状態未確認";
  }
  return status;
}

}  // namespace fragtide::service
