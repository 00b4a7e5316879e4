#include "cloud/cloud_replies.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include "common/json.hpp"

namespace fragtide::cloud {
namespace {

bool nonempty_string(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

// A token goes back into a header line: visible ASCII only.
bool token_form(const Json& v) {
  if (!nonempty_string(v)) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() <= 16384 && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool is_uuid(const Json& v) {
  static const std::regex form("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return v.is_string() && std::regex_match(v.get_ref<const std::string&>(), form);
}

// The error code of a refused call: `code` when it is a non-empty string, else `error_code`.
// Auth's older error form carries the HTTP status as a number in `code` and the real code in
// `error_code`, so a number never counts as the code.
std::string error_code(std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) return {};
  const Json& code = member(*parsed, "code");
  if (nonempty_string(code)) return code.get<std::string>();
  const Json& fallback = member(*parsed, "error_code");
  return fallback.is_string() ? fallback.get<std::string>() : std::string();
}

// Whole seconds of a token's lifetime: a positive number, at most a year.
std::optional<double> lifetime(const Json& v) {
  if (!v.is_number() || v.is_boolean()) return std::nullopt;
  const double seconds = std::trunc(v.get<double>());
  if (!(seconds > 0 && seconds <= 366.0 * 86400)) return std::nullopt;
  return seconds;
}

}  // namespace

CloudError refusal(long status, std::string_view body) {
  const std::string code = error_code(body);
  if (code == "40001") return CloudError(kCloudConflict, 409);
  if (code == "email_not_confirmed") return CloudError(kCloudEmailNotConfirmed, 403);
  if (status == 429) return CloudError(kCloudRateLimited, 429);
  if (status == 400 || status == 401 || status == 403) return CloudError(kCloudAuthFailed, 401);
  return CloudError(kCloudFailed, 503);
}

Json reply_body(std::string_view body) {
  if (body.empty()) return Json::object();
  auto parsed = parse_json(body);
  if (!parsed) throw CloudError(kCloudBadReply, 503);
  return std::move(*parsed);
}

const Json& checked_user(const Json& user) {
  if (!user.is_object() || !is_uuid(member(user, "id"))) throw CloudError(kCloudNoUserId, 401);
  if (!nonempty_string(member(user, "email_confirmed_at")) || !nonempty_string(member(user, "email")))
    throw CloudError(kCloudUnconfirmedUser, 403);
  return user;
}

TokenGrant token_grant(const Json& reply) {
  const Json& access = member(reply, "access_token");
  const Json& refresh = member(reply, "refresh_token");
  const auto expires_in = lifetime(member(reply, "expires_in"));
  if (!token_form(access) || !token_form(refresh) || !expires_in)
    throw CloudError(kCloudBadAuthReply, 401);
  return {access.get<std::string>(), refresh.get<std::string>(), *expires_in};
}

}  // namespace fragtide::cloud
