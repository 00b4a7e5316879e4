#pragma once
// Finds the LIVE room of a TikTok user id and whether it is live: first from the live page's
// embedded state (SIGI_STATE), then, when that page is blocked or unreadable, from the room JSON
// API. Blocking (HTTP); the client runs it on its helper thread.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/webcast_settings.hpp"

namespace fragtide::webcast {

struct RoomInfo {
  std::string room_id;
  int status = 0;  // 2 live, 3 paused, 4 offline or ended
  bool live() const { return status != 4; }
};

// What the live page says: a room, no such user (the page has no LiveRoom), or nothing usable
// (no state tag, a WAF or captcha page, JSON that does not parse).
struct PageOutcome {
  enum Kind { room, not_found, unreadable } kind = unreadable;
  RoomInfo info;
};
PageOutcome parse_live_page(std::string_view html);

// Reads the room API's answer. Throws LiveClientError: user_not_found ("user_not_found", no
// data, or no room id), age_restricted (status code 4003110), other ("WebcastApiError") for any
// other non-zero status code or an answer that is not JSON.
RoomInfo parse_room_api(std::string_view body);

struct LookupContext {
  const WebcastSettings& settings;
  CookieJar& cookies;
  const std::string& device_id;
  const std::atomic<bool>* cancel = nullptr;
};

// The room of `handle`. Throws LiveClientError (user_not_found, age_restricted, or other with
// the transport failure's name, e.g. "Timeout").
RoomInfo find_room(const LookupContext& context, const std::string& handle);

}  // namespace fragtide::webcast
