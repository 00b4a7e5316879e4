#pragma once
// The program's only connection to the cloud account: the hosted project's Auth service
// (sign-up with e-mail confirmation, password and refresh-token grants, the current user,
// logout) and two database procedures called through its REST interface (the settings snapshot
// and the settings save).
//
// Only the publishable key is ever sent as the application key. A user's tokens come from login,
// are kept sealed in the token vault under the local session key, are refreshed within 60
// seconds of expiry and never leave the process except towards the cloud. Nothing here logs:
// no request line, token or body can reach a log.
//
// Threads: any. `lock()` is re-entrant and held around every use of a stored session, so two
// calls never refresh one session at once; callers that compare and then save hold it across
// both. Sign-up, login and the bare user check run without it.
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "cloud/cloud_client_errors.hpp"
#include "cloud/cloud_config.hpp"
#include "cloud/token_vault.hpp"
#include "common/clock.hpp"
#include "common/errors.hpp"

namespace fragtide::cloud {

// The cloud's settings version as the sync choices compare it: a string, or "" when nothing is
// stored yet (the snapshot then says null).
std::string version_text(const Json& version);

class CloudClient {
 public:
  // Throws std::invalid_argument("Only HTTPS and a publishable application key are supported")
  // unless the address begins with "https://" and the key is a publishable one.
  CloudClient(CloudConfig config, std::shared_ptr<TokenVault> vault,
              const TimeSource& clock = system_time());

  // One call to the project; the reply as JSON ({} for an empty one). `body` null: none is sent.
  Json request(std::string_view method, std::string_view path, std::string_view access = {},
               const Json& body = nullptr) const;

  // Starts a sign-up; the account is usable only once the address is confirmed.
  Json register_user(std::string_view email, std::string_view password, std::string_view name) const;
  // The user object of an access token, with a UUID id and a confirmed e-mail address.
  Json verified_user(std::string_view access) const;
  // Password login: (user object, new stored session). Stores nothing.
  std::pair<Json, Json> login(std::string_view email, std::string_view password) const;

  void store(std::string_view key, const Json& session);
  // The stored session for key, refreshed (and saved back) when it expires within 60 seconds.
  Json session(std::string_view key, std::string_view expected_uid);
  // Calls the database function `name` for user uid with the session stored under key.
  Json rpc(std::string_view key, std::string_view uid, std::string_view name, const Json& body = nullptr);
  Json snapshot(std::string_view key, std::string_view uid);
  // Saves a cloud document against the version last seen; the reply's `version` is the new one.
  Json save(std::string_view key, std::string_view uid, const Json& document, const Json& version);
  // Ends the cloud session if it can and always forgets the stored one; whether the cloud
  // confirmed. Only an error of forgetting reaches the caller.
  bool logout(std::string_view key, std::string_view uid);

  std::recursive_mutex& lock() { return lock_; }
  const std::string& url() const { return config_.url; }
  TokenVault& vault() { return *vault_; }

 private:
  double now() const { return clock_.wall_seconds(); }

  CloudConfig config_;
  std::shared_ptr<TokenVault> vault_;
  const TimeSource& clock_;
  std::recursive_mutex lock_;
};

}  // namespace fragtide::cloud
