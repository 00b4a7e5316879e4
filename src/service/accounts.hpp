#pragma once
// Creator accounts and login sessions: password hashing, session tokens and the ft_session
// cookie, the session check (require_user), the failed-login throttle and the
// register/login/logout routes. The origin check (protect_origin) lives in the web layer.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "service/core.hpp"
#include "service/login_throttle.hpp"
#include "web/app.hpp"
#include "web/origin.hpp"

namespace fragtide::service {

inline constexpr std::string_view kSessionCookie = "ft_session";
inline constexpr std::int64_t kSessionSeconds = 1209600;  // 14 days, never extended
// The domain of the placeholder addresses of cloud-linked profiles ("cloud:<id>@" this): a
// reserved, never-deliverable name that no local account may take.
inline constexpr std::string_view kCloudPlaceholderDomain = "cloud-account.invalid";

// "salt:key": 16 random salt bytes and the 64-byte scrypt key (N=16384, r=8, p=1), in hex.
std::string password_hash(std::string_view password);
// Constant-time check; a malformed stored value is simply false.
bool check_password(std::string_view password, std::string_view stored);
// A stored hash in the usual form, random once per process, that no password matches. A check of
// an address that has no account runs against it, so that it takes as long as a real one.
const std::string& unmatchable_password_hash();
// SHA-256 hex of a session token.
std::string session_hash(std::string_view token);
// The key of the login session a request comes with, as sessions.token_hash stores it:
// session_hash of its ft_session cookie, or of "" when it has none.
std::string session_key(const web::Request& request);
// 36 random bytes, URL-safe Base64 without padding (48 characters).
std::string new_session_token();
// 30 random bytes, URL-safe Base64 without padding (40 characters).
std::string new_overlay_key();
// The e-mail pattern: non-space non-@ characters, "@", more of them, ".", more of them.
bool email_matches(std::string_view address);
// The origin check of the web layer, used by every state-changing route of the service.
using web::protect_origin;
// JSON answer of data that sets the session cookie (Secure only over https).
web::Response with_cookie(const Json& data, const std::string& token, const web::Request& request);
// The login body: email and password texts required, name text default empty.
const web::Schema& credentials_schema();

class Accounts {
 public:
  explicit Accounts(const ServiceCore& core);

  // The signed-in creator's users row, or 401 with the matching detail.
  Json require_user(const web::Request& request) const;
  // A route guard that runs require_user and keeps the row in request.state["user"].
  web::Guard session_guard() const;
  // The guard of a changing route: the session first, then the origin check; both before the
  // body's field rules.
  web::Guard changing_guard() const;
  // Makes the creator the owner of the receiver selection when there is none yet.
  void select_first_profile(std::int64_t user_id);

  void register_routes(web::App& app);
  LoginThrottle& throttle() { return throttle_; }

 private:
  web::Response register_account(web::Request& request);
  web::Response login(web::Request& request);
  web::Response logout(web::Request& request);
  void insert_session(db::Connection& c, const std::string& token, std::int64_t user_id);

  const ServiceCore& core_;
  LoginThrottle throttle_;
};

}  // namespace fragtide::service
