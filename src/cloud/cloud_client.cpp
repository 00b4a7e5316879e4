/*
 * Signs users in to the cloud project, keeps their session in the vault and calls remote
 * procedures with it. login() returns a session without storing it; once it is passed to store(),
 * session() can read it back, renew it near its end and hand it to rpc() and logout(). HTTP calls
 * go through request(), which turns transport failures and non-2xx answers into exceptions. rpc()
 * and logout() hold lock_ while session() takes it again on the same thread, so it must be a
 * recursive mutex.
 */
#include "cloud/cloud_client.hpp"

#include <cctype>
#include <chrono>

#include "cloud/cloud_replies.hpp"
#include "common/json.hpp"
#include "net/http_client.hpp"

namespace fragtide::cloud {
namespace {

constexpr std::string_view kPublishablePrefix = "sb_publishable_";
// Every answer the project gives here is small; a far larger one is not an answer of ours.
constexpr std::size_t kMaxReplyBytes = 1u << 20;
constexpr std::chrono::milliseconds kTimeout{8000};
// A stored session is refreshed when it expires within this many seconds.
constexpr double kRefreshMargin = 60.0;

// Form encoding of a query value: everything but the unreserved characters as %XX.
std::string form_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: ":" is 0x3A and becomes "%3A".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool nonempty_string(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

}  // namespace

// A null or numeric version gives empty text instead of an exception.
std::string version_text(const Json& version) {
  return version.is_string() ? version.get<std::string>() : std::string();
}

CloudClient::CloudClient(CloudConfig config, std::shared_ptr<TokenVault> vault, const TimeSource& clock)
    : config_(std::move(config)), vault_(std::move(vault)), clock_(clock) {
  while (!config_.url.empty() && config_.url.back() == '/') config_.url.pop_back();
  if (config_.url.rfind("https://", 0) != 0 || config_.url.size() <= 8 ||
      config_.key.rfind(kPublishablePrefix, 0) != 0 || config_.key.size() <= kPublishablePrefix.size() ||
      config_.key.find_first_of("\r\n") != std::string::npos || !vault_)
    throw std::invalid_argument("Only HTTPS and a publishable application key are supported");
}

// An empty `access` sends no Authorization header, and a null `body` sends no body at all. A
// caller that needs an empty JSON object must pass one, as rpc() does.
Json CloudClient::request(std::string_view method, std::string_view path, std::string_view access,
                          const Json& body) const {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = config_.url + std::string(path);
  req.headers = {{"apikey", config_.key}, {"Content-Type", "application/json"}};
  if (!access.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(access));
  if (!body.is_null()) req.body = dump(body);
  req.timeout = kTimeout;
  req.max_body = kMaxReplyBytes;
  req.ca_file = config_.ca_file;
  req.connect_to = config_.connect_to;

  net::HttpResponse res;
  try {
    res = net::http_request(req);
  } catch (const net::TransportError& e) {
    if (e.kind() == net::TransportFailure::too_large) throw CloudError(kCloudBadReply, 503);
    throw CloudError(kCloudUnreachable, 503);
  }
  if (res.status < 200 || res.status > 299) throw refusal(res.status, res.body);
  return reply_body(res.body);
}

Json CloudClient::register_user(std::string_view email, std::string_view password,
                                std::string_view name) const {
  // The confirmation URL sits inside another URL's query, so its own reserved characters must be
  // encoded. The reply is not used: a refusal has already thrown inside request().
  request("POST", "/auth/v1/signup?redirect_to=" + form_encode(EMAIL_CONFIRMATION_URL), {},
          Json{{"email", email}, {"password", password}, {"data", {{"display_name", name}}}});
  return {{"ok", true}, {"confirmation_required", true}, {"message", kSignUpMessage}};
}

Json CloudClient::verified_user(std::string_view access) const {
  Json user = request("GET", "/auth/v1/user", access);
  checked_user(user);
  return user;
}

std::pair<Json, Json> CloudClient::login(std::string_view email, std::string_view password) const {
  const Json reply = request("POST", "/auth/v1/token?grant_type=password", {},
                             Json{{"email", email}, {"password", password}});
  const TokenGrant grant = token_grant(reply);
  // Taken before the user check, so the time that check needs is not added to the token's life. A
  // token received at 1000 with 3600 seconds to live expires at 4600.
  const double received = now();
  Json user = verified_user(grant.access_token);
  Json session = {{"access_token", grant.access_token},
                  {"refresh_token", grant.refresh_token},
                  {"expires_at", received + grant.expires_in},
                  {"user_id", user["id"]},
                  {"project_url", config_.url}};
  return {std::move(user), std::move(session)};
}

void CloudClient::store(std::string_view key, const Json& session) { vault_->save(key, session); }

Json CloudClient::session(std::string_view key, std::string_view expected_uid) {
  // Held across the refresh, so two threads cannot both spend the same refresh token; the second
  // one finds the renewed record in the vault.
  std::lock_guard guard(lock_);
  Json record = vault_->load(key);
  // Ownership is tested before shape. No record, or one for another project or user, is a 401,
  // while a matching record with missing tokens or expiry is a vault error.
  if (!record.is_object() || member(record, "project_url") != config_.url ||
      member(record, "user_id") != expected_uid)
    throw CloudError(kCloudOtherAccount, 401);
  const Json& expires_at = member(record, "expires_at");
  if (!nonempty_string(member(record, "access_token")) || !nonempty_string(member(record, "refresh_token")) ||
      !expires_at.is_number() || expires_at.is_boolean())
    throw VaultError(std::string(kVaultUnreadable));
  // A session expiring at 4600 is returned as it is until just before 4540; from then on it is
  // refreshed.
  if (expires_at.get<double>() - now() > kRefreshMargin) return record;

  const Json reply = request("POST", "/auth/v1/token?grant_type=refresh_token", {},
                             Json{{"refresh_token", record["refresh_token"]}});
  const TokenGrant grant = token_grant(reply);
  const double received = now();
  const Json user = verified_user(grant.access_token);
  // The vault is written only after the new token is shown to belong to the expected user. The
  // record is changed in place, so its user_id and project_url stay for the next ownership test.
  if (user["id"] != expected_uid) throw CloudError(kCloudUserMismatch, 401);
  record["access_token"] = grant.access_token;
  record["refresh_token"] = grant.refresh_token;
  record["expires_at"] = received + grant.expires_in;
  vault_->save(key, record);
  return record;
}

Json CloudClient::rpc(std::string_view key, std::string_view uid, std::string_view name, const Json& body) {
  std::lock_guard guard(lock_);
  const Json record = session(key, uid);
  const std::string access = record["access_token"];
  // Asked on each call, even when the session was not just refreshed, so a token the cloud no
  // longer accepts stops here, before the procedure is called.
  if (verified_user(access)["id"] != uid) throw CloudError(kCloudUserUnknown, 401);
  return request("POST", "/rest/v1/rpc/" + std::string(name), access,
                 body.is_null() ? Json::object() : body);
}

Json CloudClient::snapshot(std::string_view key, std::string_view uid) {
  return rpc(key, uid, "mirvo_settings_snapshot");
}

Json CloudClient::save(std::string_view key, std::string_view uid, const Json& document, const Json& version) {
  Json reply = rpc(key, uid, "mirvo_save_settings",
                   Json{{"p_document", document}, {"p_expected_version", version}});
  // A 2xx status is not enough: a reply without a non-empty version string counts as a bad one.
  if (!reply.is_object() || !nonempty_string(member(reply, "version"))) throw CloudError(kCloudBadReply, 503);
  return reply;
}

// Returns true only when the cloud accepted the logout; false means that just the local copy was
// removed. session() may refresh the token first, so a logout can take several requests.
bool CloudClient::logout(std::string_view key, std::string_view uid) {
  std::lock_guard guard(lock_);
  bool confirmed = false;
  try {
    const Json record = session(key, uid);
    request("POST", "/auth/v1/logout?scope=local", record["access_token"].get<std::string>());
    confirmed = true;
  } catch (const std::exception&) {
    // The cloud may be unreachable or the session already gone: the local copy goes anyway.
  }
  // Outside the try block, so it runs after a failed cloud logout too, and a failure of the vault
  // itself reaches the caller.
  vault_->remove(key);
  return confirmed;
}

}  // namespace fragtide::cloud
