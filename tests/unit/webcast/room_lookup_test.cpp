// Reading TikTok's answers about a room: the live page's embedded state, the room JSON API, the
// cookie jar, and the push URL built from the signing service's answer.
#include <gtest/gtest.h>

#include "receivers/live_client.hpp"
#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/room_lookup.hpp"
#include "receivers/webcast/signer.hpp"

namespace fragtide::webcast {
namespace {

using receivers::LiveClientError;
using receivers::LiveFailure;

// Puts the state text unchanged into the script element the live page carries it in, so a case can
// pass broken JSON through it. Cases about a missing or unclosed element write their own HTML
// instead.
std::string page(const std::string& state) {
  return "<html><head><script id=\"SIGI_STATE\" type=\"application/json\">" + state + "</script></head></html>";
}

// Sorts pages into three outcomes: a room, a page that reads well but names no room, and a page
// that can't be read at all. The status under liveRoom wins over the user's: with user 2 and room
// 4 the result is 4. Without liveRoom the user's own status stands. A numeric id comes out as
// text, and the id "0" counts as having no room.
TEST(RoomLookup, LivePageOutcomes) {
  struct Case {
    const char* name;
    std::string html;
    PageOutcome::Kind kind;
    std::string room_id;
    int status;
  };
  const std::vector<Case> cases = {
      {"live, id as text", page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"7300000000000000001","status":2},"liveRoom":{"status":2}}}})"),
       PageOutcome::room, "7300000000000000001", 2},
      {"offline by the room's status", page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"15","status":2},"liveRoom":{"status":4}}}})"),
       PageOutcome::room, "15", 4},
      {"offline by the user's status, numeric id", page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":15,"status":4}}}})"),
       PageOutcome::room, "15", 4},
      {"no LiveRoom: no such user", page(R"({"AppContext":{}})"), PageOutcome::not_found, "", 0},
      {"live without a room id", page(R"({"LiveRoom":{"liveRoomUserInfo":{"user":{"roomId":"0","status":2}}}})"),
       PageOutcome::not_found, "", 2},
      {"WAF page", "<html><body>Please wait...</body></html>", PageOutcome::unreadable, "", 0},
      {"broken JSON", page("{\"LiveRoom\":"), PageOutcome::unreadable, "", 0},
      {"unterminated tag", "<script id=\"SIGI_STATE\">{}", PageOutcome::unreadable, "", 0},
  };
  for (const auto& c : cases) {
    const PageOutcome outcome = parse_live_page(c.html);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    // Id and status are compared only for rooms, so the values in the other rows, such as the 2
    // beside the id "0", are not checked.
    if (c.kind == PageOutcome::room) {
      EXPECT_EQ(outcome.info.room_id, c.room_id) << c.name;
      EXPECT_EQ(outcome.info.status, c.status) << c.name;
    }
  }
}

TEST(RoomLookup, RoomApiOutcomes) {
  const RoomInfo live = parse_room_api(
      R"({"statusCode":0,"message":"","data":{"user":{"roomId":"99","status":2},"liveRoom":{"status":2}}})");
  EXPECT_EQ(live.room_id, "99");
  EXPECT_TRUE(live.live());
  // This body has neither liveRoom nor message, so the user's status 4 alone makes the room not
  // live.
  EXPECT_FALSE(parse_room_api(R"({"statusCode":0,"data":{"user":{"roomId":"99","status":4}}})").live());

  // A statusCode of 0 is not enough for success: null data or a user without a roomId still means
  // that the user was not found. The code 10011 and a body that is not JSON both end as the
  // general WebcastApiError.
  const std::vector<std::pair<std::string, std::string>> failures = {
      {R"({"statusCode":19881007,"message":"user_not_found","data":null})", "UserNotFoundError"},
      {R"({"statusCode":0,"message":"","data":null})", "UserNotFoundError"},
      {R"({"statusCode":0,"data":{"user":{"status":2}}})", "UserNotFoundError"},
      {R"({"statusCode":4003110,"message":"","data":{}})", "AgeRestrictedError"},
      {R"({"statusCode":10011,"message":"params_error","data":{}})", "WebcastApiError"},
      {"<html>blocked</html>", "WebcastApiError"},
  };
  for (const auto& [body, type] : failures) {
    try {
      // Returning without a throw is the failure here. It is recorded with the body, and the loop
      // goes on to the next one.
      parse_room_api(body);
      ADD_FAILURE() << body;
    } catch (const LiveClientError& e) {
      EXPECT_EQ(e.type_name(), type) << body;
    }
  }
}

TEST(CookieJar, MergesTikTokAndSignerCookiesAndKeepsSessionsOffTheAnonymousHeader) {
  CookieJar jar("tt-target-idc=useast1a");
  // Only the leading name and value survive; Path, Domain and Secure appear in neither header
  // below.
  jar.add_set_cookie("msToken=abc; Path=/; Domain=.tiktok.com; Secure");
  jar.add_cookie_text("ttwid=1%7Cxyz; tt_csrf_token=q");
  jar.add_cookie_text("sessionid=secret; sid_tt=secret");
  jar.add_set_cookie("ttwid=newer; HttpOnly");  // a later value replaces the earlier one
  jar.add_set_cookie("broken");                 // no pair: ignored
  jar.add_set_cookie("evil=a\r\nX-Injected: 1");  // would break the header: ignored
  EXPECT_EQ(jar.get("ttwid"), "newer");
  EXPECT_FALSE(jar.has("evil"));
  // Pairs come out in byte order of their names, whatever order they were added in. The false
  // argument leaves out sessionid, sid_tt and also tt-target-idc, which came in through the
  // constructor.
  EXPECT_EQ(jar.header(false), "msToken=abc; tt_csrf_token=q; ttwid=newer");
  EXPECT_EQ(jar.header(true),
            "msToken=abc; sessionid=secret; sid_tt=secret; tt-target-idc=useast1a; tt_csrf_token=q; ttwid=newer");
}

TEST(PushUrl, CarriesTheRoomCursorRouteParametersAndTheRepeatedVersion) {
  WebcastSettings settings;
  wire::FetchResult result;
  result.set_push_server("wss://push.example/webcast/im/ws_proxy/ws_reuse_supplement/");
  // Unescaped, the "&" would end the cursor early and start a new parameter, so it must arrive as
  // %26.
  result.set_cursor("t-1&x");
  result.set_internal_ext("fetch_time:1|a");
  (*result.mutable_route_params())["wrss"] = "w1";
  (*result.mutable_route_params())["imprp"] = "";
  const std::string url = push_url(settings, result, "7001");
  // rfind from position 0 can match only at the very start, so this checks a prefix, with aid
  // directly after the "?".
  EXPECT_EQ(url.rfind("wss://push.example/webcast/im/ws_proxy/ws_reuse_supplement/?aid=1988&", 0), 0u) << url;
  for (const char* part : {"&compress=gzip&", "&room_id=7001&", "&cursor=t-1%26x&", "&internal_ext=fetch_time%3A1%7Ca&",
                           "&wrss=w1", "&browser_name=Mozilla&", "&tz_name=Asia%2FTokyo&", "&version_code=180800&"}) {
    EXPECT_NE(url.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(url.find("imprp"), std::string::npos);  // empty route parameters are left out
  // The expected ending is 20 characters long. version_code thus appears twice: 180800 among the
  // browser parameters, where another parameter follows it, and 270000 as the last one.
  EXPECT_EQ(url.substr(url.size() - 20), "&version_code=270000");
}

}  // namespace
}  // namespace fragtide::webcast
