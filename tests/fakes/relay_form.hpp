#pragma once
// The relay's form of a TikTok LIVE message: the "data" object a TikFinity relay sends for the
// same gift, like or follow, with the gift's name and type completed from the catalog row the way
// the direct receiver completes them. Both receivers must read one message alike; tests and
// fuzzing compare the direct reading of a message with the relay reading of this form.
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/incoming_event.hpp"
#include "receivers/live_client.hpp"

namespace fragtide::fakes {

inline Json relay_form(receivers::EventKind kind, const receivers::LiveEvent& event, std::string_view room_id,
                       const std::optional<Json>& catalog_row) {
  Json data = Json::object();
  data["user"] = Json{{"userId", event.user.id != 0 ? std::to_string(event.user.id) : ""},
                      {"nickname", event.user.nickname},
                      {"uniqueId", event.user.display_id}};
  data["roomId"] = std::string(room_id);
  if (event.msg_id != 0) data["msgId"] = std::to_string(event.msg_id);
  if (kind == receivers::EventKind::like) {
    data["likeCount"] = event.count;
  } else if (kind == receivers::EventKind::gift) {
    std::int64_t gift_id = event.gift_id;
    if (gift_id == 0 && event.gift) gift_id = event.gift->id;
    const Json* row = catalog_row && catalog_row->is_object() ? &*catalog_row : nullptr;
    std::string name = event.gift ? event.gift->name : "";
    if (name.empty() && row && row->contains("name") && (*row)["name"].is_string())
      name = (*row)["name"].get<std::string>();
    Json type = nullptr;
    if (event.gift && event.gift->type != 0) type = event.gift->type;
    else if (row && row->contains("type")) type = (*row)["type"];
    data["giftId"] = gift_id != 0 ? std::to_string(gift_id) : "";
    data["giftName"] = name;
    data["giftType"] = type;
    data["repeatCount"] = event.repeat_count;
    data["repeatEnd"] = event.repeat_end;
    if (event.group_id != 0) {
      const std::int64_t recipient = event.to_user ? event.to_user->id : 0;
      data["groupId"] = std::string(room_id) + ":" + std::to_string(recipient) + ":" + std::to_string(event.group_id);
    }
  }
  return data;
}

}  // namespace fragtide::fakes
