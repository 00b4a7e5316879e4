/*
 * Turns a user handle into a room id and status from two sources. find_room fetches the live page
 * and hands it to parse_live_page; a room or a clear not_found settles the matter there, and an
 * unusable page leads on to the JSON API and parse_room_api. Both parsers normalise the id and
 * prefer the room's status over the user's. The two requests share the cookie jar, so cookies set
 * by the page answer go out with the API call.
 */
#include "receivers/webcast/room_lookup.hpp"

#include "common/json.hpp"
#include "receivers/live_client.hpp"
#include "receivers/webcast/http_call.hpp"

namespace fragtide::webcast {

namespace {

using receivers::LiveClientError;
using receivers::LiveFailure;

constexpr std::int64_t kAgeRestricted = 4003110;

// A room id is "0" or empty when the user has no room.
std::string room_id_text(const Json& value) {
  std::string id = text_value(value);
  return id == "0" ? std::string() : id;
}

int status_of(const Json& value) { return static_cast<int>(number(value, 0, 1000)); }

std::string replace_handle(std::string path, const std::string& handle) {
  const std::string marker = "{handle}";
  // Only the first marker is filled in; a path without one is returned as it came.
  if (const auto at = path.find(marker); at != std::string::npos) path.replace(at, marker.size(), handle);
  return path;
}

}  // namespace

PageOutcome parse_live_page(std::string_view html) {
  PageOutcome outcome;
  // The tag is found by text search, not by parsing HTML: from its id to the next '>' and then to
  // "</script>". In id="SIGI_STATE">{"a":1}</script> the slice handed to the parser is {"a":1}.
  const auto id_at = html.find("id=\"SIGI_STATE\"");
  if (id_at == std::string_view::npos) return outcome;
  const auto open_end = html.find('>', id_at);
  if (open_end == std::string_view::npos) return outcome;
  const auto close_at = html.find("</script>", open_end);
  if (close_at == std::string_view::npos) return outcome;
  const auto state = parse_json(html.substr(open_end + 1, close_at - open_end - 1));
  if (!state || !state->is_object()) return outcome;

  const Json& live_room = member(*state, "LiveRoom");
  if (!live_room.is_object()) {
    outcome.kind = PageOutcome::not_found;
    return outcome;
  }
  const Json& info = member(live_room, "liveRoomUserInfo");
  const Json& user = member(info, "user");
  const Json& room = member(info, "liveRoom");
  outcome.info.room_id = room_id_text(member(user, "roomId"));
  // The room's own status when the page has it, else the user's.
  outcome.info.status = status_of(has_member(room, "status") ? member(room, "status") : member(user, "status"));
  // An empty id counts as no room only when the status is not 4: id "0" with status 2 gives
  // not_found, while the same id with status 4 gives an offline room with an empty id.
  outcome.kind = outcome.info.room_id.empty() && outcome.info.live() ? PageOutcome::not_found : PageOutcome::room;
  return outcome;
}

RoomInfo parse_room_api(std::string_view body) {
  const auto answer = parse_json(body);
  if (!answer || !answer->is_object()) {
    throw LiveClientError(LiveFailure::other, "room API answer is not JSON", "WebcastApiError");
  }
  const Json& data = member(*answer, "data");
  const std::string message = text_value(member(*answer, "message"));
  const Json& status_code = member(*answer, "statusCode");
  // A null code counts as 0, meaning success; the bounds of 2^53 are the range in which a double
  // holds every integer exactly.
  const std::int64_t code = status_code.is_null() ? 0 : number(status_code, -(1LL << 53), 1LL << 53);
  // Null data means no such user only while the code is 0, so that an age restriction without data
  // still reaches its own test below.
  if (message == "user_not_found" || (data.is_null() && code == 0)) {
    throw LiveClientError(LiveFailure::user_not_found, "TikTok has no such user");
  }
  if (code == kAgeRestricted) throw LiveClientError(LiveFailure::age_restricted, "the LIVE is age-restricted");
  if (code != 0 || !data.is_object()) {
    throw LiveClientError(LiveFailure::other, "room API status " + std::to_string(code), "WebcastApiError");
  }
  const Json& user = member(data, "user");
  const Json& room = member(data, "liveRoom");
  RoomInfo info;
  info.room_id = room_id_text(member(user, "roomId"));
  info.status = status_of(has_member(room, "status") ? member(room, "status") : member(user, "status"));
  // No room at all: the user cannot go live, or the answer was cut short by a block.
  if (info.room_id.empty() && info.live()) {
    throw LiveClientError(LiveFailure::user_not_found, "the user has no LIVE room");
  }
  return info;
}

RoomInfo find_room(const LookupContext& context, const std::string& handle) {
  const WebcastSettings& s = context.settings;
  const auto page = call(s, context.cookies, s.web_base + replace_handle(s.live_page_path, handle), context.cancel);
  // Any other status falls through to the API, whereas a transport failure has already thrown from
  // call and ends the lookup.
  if (page.status == 200) {
    PageOutcome outcome = parse_live_page(page.body);
    if (outcome.kind == PageOutcome::room) return outcome.info;
    if (outcome.kind == PageOutcome::not_found) {
      throw LiveClientError(LiveFailure::user_not_found, "the live page names no LIVE room");
    }
  }
  // The page was blocked, a captcha, or unreadable: ask the JSON API instead.
  Params params = s.default_params(context.device_id);
  params.emplace_back("uniqueId", handle);
  params.emplace_back("sourceType", "54");
  const auto api = call(s, context.cookies, s.web_base + s.room_api_path + "?" + encode_query(params), context.cancel);
  if (api.status != 200) {
    throw LiveClientError(LiveFailure::other, "room API answered HTTP " + std::to_string(api.status),
                          "FailedParseRoomIdError");
  }
  return parse_room_api(api.body);
}

}  // namespace fragtide::webcast
