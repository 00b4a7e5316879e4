/*
 * Turns the settings into what goes on the wire, and builds them from defaults plus environment
 * overrides. default_params() extends browser_params(), so HTTP calls and the WebSocket URL
 * describe the same browser, and encode_query() makes the query text. Apart from the random
 * generator no state is kept.
 */
#include "receivers/webcast/webcast_settings.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <random>

#include "net/http_client.hpp"

namespace fragtide::webcast {

Params WebcastSettings::browser_params() const {
  const std::string prefix = "Mozilla/";
  // rfind at position 0 is a starts-with test: "Mozilla/5.0 (X)" gives "5.0 (X)", and an agent
  // without the prefix is sent whole.
  const std::string version = user_agent.rfind(prefix, 0) == 0 ? user_agent.substr(prefix.size()) : user_agent;
  return {
      {"browser_name", "Mozilla"},
      {"browser_version", version},
      {"browser_platform", browser_platform},
      {"os", os},
      {"app_language", app_language},
      {"browser_language", browser_language},
      {"webcast_language", webcast_language},
      {"tz_name", tz_name},
      {"region", region},
      {"priority_region", priority_region},
      {"screen_width", screen_width},
      {"screen_height", screen_height},
  };
}

Params WebcastSettings::default_params(const std::string& device_id) const {
  Params params = {
      {"aid", "1988"},
      {"app_name", "tiktok_web"},
      {"device_platform", "web_pc"},
      {"channel", "tiktok_web"},
      {"cookie_enabled", "true"},
      {"browser_online", "true"},
      {"focus_state", "true"},
      {"is_page_visible", "true"},
      {"is_fullscreen", "false"},
      {"history_len", "4"},
      {"data_collection_enabled", "true"},
      {"user_is_login", "false"},
      {"device_id", device_id},
  };
  for (auto& p : browser_params()) params.push_back(std::move(p));
  return params;
}

std::vector<std::pair<std::string, std::string>> WebcastSettings::http_headers() const {
  return {
      {"User-Agent", user_agent},
      {"Referer", web_base + "/"},
      {"Origin", web_base},
      {"Accept", "text/html,application/json,application/protobuf"},
      {"Accept-Language", accept_language},
      {"Connection", "keep-alive"},
      {"Cache-Control", "max-age=0"},
      {"Sec-Fetch-Site", "same-site"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Dest", "empty"},
  };
}

WebcastSettings settings_from_environment(const EnvLookup& env) {
  WebcastSettings s;
  auto take = [&env](const char* name, std::string& target) {
    if (!env) return;
    // A variable that is set but empty counts as unset, so it can't blank out a default.
    if (auto value = env(name); value && !value->empty()) target = *value;
  };
  take("FRAGTIDE_TIKTOK_WEB_URL", s.web_base);
  take("FRAGTIDE_TIKTOK_WEBCAST_URL", s.webcast_base);
  take("FRAGTIDE_SIGN_API_URL", s.sign_base);
  take("FRAGTIDE_SIGN_API_KEY", s.sign_api_key);
  take("FRAGTIDE_TIKTOK_CA_FILE", s.ca_file);
  s.connect_to = net::connect_to_from_environment(env);
  // The paths begin with a slash, so "host//" is cut to "host" to avoid a double slash when they
  // are joined.
  for (std::string* base : {&s.web_base, &s.webcast_base, &s.sign_base}) {
    while (!base->empty() && base->back() == '/') base->pop_back();
  }
  return s;
}

std::string random_device_id() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  // The first digit is 1 to 9, so the id never has a leading zero: draws 0 and 9 both give '1',
  // draw 8 gives '9'.
  std::string id(1, static_cast<char>('1' + digit(random) % 9));
  while (id.size() < 19) id += static_cast<char>('0' + digit(random));
  return id;
}

std::string encode_query(const Params& params) {
  std::string query;
  for (const auto& [name, value] : params) {
    if (!query.empty()) query += '&';
    // Everything but unreserved characters is escaped, so a value can't break the query: "a b&c"
    // becomes "a%20b%26c". Order and repeated names are kept.
    query += boost::urls::encode(name, boost::urls::unreserved_chars) + "=" +
             boost::urls::encode(value, boost::urls::unreserved_chars);
  }
  return query;
}

}  // namespace fragtide::webcast
