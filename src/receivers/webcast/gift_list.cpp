/*
 * Requests the gift catalog with a private copy of the settings whose region and language fields
 * are overwritten for Japan. The constructor fixes those fields and derives the provenance from
 * them; fetch then sends the request, parses the JSON and picks the object to return.
 */
#include "receivers/webcast/gift_list.hpp"

#include "common/json.hpp"
#include "receivers/live_client.hpp"
#include "receivers/webcast/cookie_jar.hpp"
#include "receivers/webcast/http_call.hpp"

namespace fragtide::webcast {

using receivers::LiveClientError;
using receivers::LiveFailure;

GiftListClient::GiftListClient(WebcastSettings settings) : settings_(std::move(settings)) {
  // The catalog is Japanese: names in Japanese, the Japanese region's list.
  settings_.region = "JP";
  settings_.priority_region = "JP";
  settings_.app_language = "ja";
  settings_.browser_language = "ja-JP";
  settings_.webcast_language = "ja";
  settings_.tz_name = "Asia/Tokyo";
  settings_.accept_language = "ja-JP,ja;q=0.9,en;q=0.5";
  // Built last, from the values set above, so that the record matches what the requests use.
  provenance_ = {settings_.webcast_base + settings_.gift_list_path, settings_.region, settings_.app_language};
}

Json GiftListClient::fetch() {
  // Jar and device id are made anew on each fetch, so no cookies carry over from one refresh to
  // the next.
  CookieJar cookies(settings_.initial_cookies);
  const std::string url = provenance_.endpoint + "?" + encode_query(settings_.default_params(random_device_id()));
  CallOptions options;
  options.require_ok = true;
  // The null is the cancel flag, so no other thread can cut this call short.
  const auto response = call(settings_, cookies, url, nullptr, options);
  auto answer = parse_json(response.body);
  if (!answer) throw LiveClientError(LiveFailure::other, "gift list answer is not JSON", "InvalidResponse");
  const Json& data = member(*answer, "data");
  if (data.is_object() && has_member(data, "gifts")) return data;
  return std::move(*answer);
}

std::unique_ptr<GiftListClient> make_gift_list_client(const WebcastSettings& settings,
                                                      std::string_view library_version) {
  receivers::require_pinned_version(library_version);
  return std::make_unique<GiftListClient>(settings);
}

}  // namespace fragtide::webcast
