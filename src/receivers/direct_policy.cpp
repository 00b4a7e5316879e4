// The direct receiver's fixed rules: the TikTok user id, the classification of session failures,
// the reconnect delay and the live state labels.
#include <algorithm>
#include <cmath>

#include "common/text.hpp"
#include "receivers/tiktok_direct.hpp"

namespace fragtide::receivers {

// Strips surrounding whitespace first and then the whole run of leading '@', so " @@abc.d "
// becomes "abc.d". An input of nothing but '@' ends up empty and throws InvalidUniqueId, as do an
// inner '@', a space after the '@', a non-ASCII byte or more than 64 bytes.
std::string normalize_unique_id(std::string_view value) {
  std::string id = text::trim(value);
  const auto first = id.find_first_not_of('@');
  id = first == std::string::npos ? std::string() : id.substr(first);
  const bool valid = !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
  if (!valid) throw InvalidUniqueId();
  return id;
}

// Rethrows the failure to recover its type, as an exception_ptr cannot be inspected directly. Null
// and exceptions other than LiveClientError leave `kind` empty and end in the generic text, which
// names them through failure_type_name.
ErrorStatus error_status(const std::exception_ptr& failure) {
  std::optional<LiveFailure> kind;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const LiveClientError& e) {
    kind = e.kind();
  } catch (...) {
  }
  switch (kind.value_or(LiveFailure::other)) {
    case LiveFailure::user_offline:
      return {"offline", "現在は未配信です。配信開始を待って再確認します。", 30};
    case LiveFailure::user_not_found:
      return {"error", "ユーザーが見つからないか、LIVE情報を取得できません。IDを確認してください。", 120};
    case LiveFailure::signature_rate_limit:
    case LiveFailure::premium_endpoint:
      return {"error", "接続署名サービスの利用制限に達しました。時間を空けて再試行します。", 120};
    case LiveFailure::webcast_blocked:
    case LiveFailure::sign_api:
    case LiveFailure::age_restricted:
    case LiveFailure::signature_missing_tokens:
      return {"error", "TikTokまたは署名サービスに接続を拒否されました。TikFinityへの切り替えも利用できます。", 60};
    case LiveFailure::other:
      break;
  }
  return {"error", "TikTok接続を確認できません（" + failure_type_name(failure) + "）。再試行します。", 5};
}

// For example, failures 3, min_wait 5, retry_base 2, retry_max 60 and unit_random 0.5 give a floor
// of 2 * 4 = 8, a jitter of 0.5 * 0.8 = 0.4 and a delay of 8.4. The doubling stops at 64 times
// retry_base.
double direct_backoff(int failures, double min_wait, double retry_base, double retry_max, double unit_random) {
  const int exponent = std::clamp(failures - 1, 0, 6);
  const double floor = std::min(std::max(min_wait, retry_base * std::ldexp(1.0, exponent)), retry_max);
  const double jitter = std::clamp(unit_random, 0.0, 1.0) * std::min(floor / 10.0, 3.0);
  // Capped again after the jitter, so a floor already at retry_max gets no jitter at all.
  const double delay = std::min(floor + jitter, retry_max);
  return std::round(delay * 100.0) / 100.0;
}

std::string_view live_state_label(std::string_view live_state) {
  if (live_state == "live") return "配信中";
  if (live_state == "offline") return "未配信";
  if (live_state == "unknown") return "配信状態未確認";
  if (live_state == "paused") return "配信一時停止";
  return "";
}

}  // namespace fragtide::receivers
