#pragma once
// Every endpoint, query parameter and header the TikTok LIVE client sends, in one place. TikTok
// changes this protocol without notice; when it does, this file (or the environment variables
// below) is what changes.
//
// Environment (read once at service start): FRAGTIDE_TIKTOK_WEB_URL, FRAGTIDE_TIKTOK_WEBCAST_URL,
// FRAGTIDE_SIGN_API_URL, FRAGTIDE_SIGN_API_KEY, FRAGTIDE_TIKTOK_CA_FILE,
// FRAGTIDE_CONNECT_TO.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fragtide::webcast {

using Params = std::vector<std::pair<std::string, std::string>>;

struct WebcastSettings {
  // Hosts. The push server's host is never configured: the signing service names it.
  std::string web_base = "https://www.tiktok.com";
  std::string webcast_base = "https://webcast.tiktok.com";
  std::string sign_base = "https://tiktok.eulerstream.com";
  std::string sign_api_key;  // sent as x-api-key; anonymous use works with lower limits
  std::string ca_file;       // extra trust anchors (PEM) for every TLS connection; empty: system store
  // Connection overrides of every HTTP call ("HOST:PORT:CONNECT-HOST:CONNECT-PORT").
  std::vector<std::string> connect_to;

  // Paths. "{handle}" is replaced by the user id.
  std::string live_page_path = "/@{handle}/live";
  std::string room_api_path = "/api-live/user/room/";
  std::string sign_fetch_path = "/webcast/fetch";
  std::string gift_list_path = "/webcast/gift/list/";

  // One desktop browser identity, sent to TikTok, to the signing service and in the WebSocket
  // handshake; the browser parameters describe the same browser.
  std::string user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/131.0.0.0 Safari/537.36";
  std::string browser_platform = "Win32";
  std::string os = "windows";

  // Locale: a Japanese viewer in Japan.
  std::string app_language = "ja";
  std::string browser_language = "ja-JP";
  std::string webcast_language = "ja";
  std::string tz_name = "Asia/Tokyo";
  std::string region = "JP";
  std::string priority_region = "JP";
  std::string accept_language = "ja-JP,ja;q=0.9,en;q=0.5";
  std::string screen_width = "1920";
  std::string screen_height = "1080";

  std::string sign_client = "fragtide";  // the signing service's `client` parameter
  std::string initial_cookies = "tt-target-idc=useast1a";

  // Fixed parameters of the push WebSocket URL (before compress, room, cursor and the route
  // parameters); `ws_trailing` is appended literally, repeating version_code on purpose.
  Params ws_params = {
      {"aid", "1988"},           {"app_name", "tiktok_web"},        {"version_code", "180800"},
      {"update_version_code", "2.0.0"}, {"device_platform", "web"}, {"identity", "audience"},
      {"live_id", "12"},         {"sup_ws_ds_opt", "1"},            {"did_rule", "3"},
      {"client_enter", "1"},     {"resp_content_type", "protobuf"}, {"history_comment_count", "6"},
      {"heartbeat_duration", "0"}, {"ws_direct", "0"},              {"last_rtt", "150"},
  };
  std::string ws_trailing = "&version_code=270000";

  std::chrono::milliseconds http_timeout{12000};
  std::chrono::milliseconds ws_open_timeout{20000};
  std::chrono::milliseconds heartbeat_interval{10000};
  // A push channel silent for this long is treated as dropped (TikTok answers every heartbeat).
  std::chrono::milliseconds ws_idle_timeout{60000};
  std::size_t max_frame = 4u << 20;       // bytes of one WebSocket message
  std::size_t max_inflated = 16u << 20;   // bytes of one decompressed payload

  // Query parameters sent on every TikTok HTTP call, `device_id` included.
  Params default_params(const std::string& device_id) const;
  // The same browser and locale parameters that also go on the WebSocket URL.
  Params browser_params() const;
  // Headers of every HTTP call to TikTok (User-Agent included; the coding is offered by the
  // HTTP client).
  std::vector<std::pair<std::string, std::string>> http_headers() const;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

// Defaults overridden by the environment variables named above.
WebcastSettings settings_from_environment(const EnvLookup& env);

// A random 19-digit device id, as a browser session has.
std::string random_device_id();

// "a=1&b=2" with every name and value percent-encoded.
std::string encode_query(const Params& params);

}  // namespace fragtide::webcast
