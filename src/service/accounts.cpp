/*
 * Turns an e-mail address and password into a login session and checks that session on later
 * requests. Registering and logging in end alike: a new random token is made, its hash goes into
 * the sessions table, the receiver selection gets an owner if it has none, and the raw token
 * leaves only in the cookie. The guards take the opposite path, hashing the cookie's token to find
 * the user row and keeping it in the request's state for the handler. Refusals are thrown, so
 * nothing after a failed check runs.
 */
#include "service/accounts.hpp"

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "service/form_limits.hpp"
#include "service/rules.hpp"

namespace fragtide::service {
namespace {

// The stored text holds only salt and key, not these costs. Changing any of these values makes
// check_password derive different keys, and every password hashed before stops matching.
constexpr std::uint64_t kScryptN = 16384;
constexpr std::uint32_t kScryptR = 8;
constexpr std::uint32_t kScryptP = 1;
constexpr std::size_t kKeyLength = 64;

}  // namespace

std::string password_hash(std::string_view password) {
  auto salt = crypto::random_bytes(16);
  auto key = crypto::scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeyLength);
  return crypto::hex(salt) + ":" + crypto::hex(key);
}

bool check_password(std::string_view password, std::string_view stored) {
  auto colon = stored.find(':');
  if (colon == std::string_view::npos) return false;
  auto salt = crypto::unhex(stored.substr(0, colon));
  auto key = crypto::unhex(stored.substr(colon + 1));
  // The size is checked before the slow derivation: "ab:cd" decodes to a one-byte key and is
  // refused without running scrypt.
  if (!salt || !key || key->size() != kKeyLength) return false;
  auto derived = crypto::scrypt(password, *salt, kScryptN, kScryptR, kScryptP, kKeyLength);
  return crypto::constant_time_equal(derived, *key);
}

const std::string& unmatchable_password_hash() {
  // A random key in place of a derived one: no password derives it, and making it costs nothing.
  static const std::string hash = crypto::hex(crypto::random_bytes(16)) + ":" + crypto::hex(crypto::random_bytes(kKeyLength));
  return hash;
}

// A plain unsalted hash is enough here because a token is 36 random bytes, not a guessable
// password. Being deterministic, it also lets a session be found by equality on token_hash.
std::string session_hash(std::string_view token) { return crypto::sha256_hex(token); }

std::string session_key(const web::Request& request) {
  return session_hash(request.cookie(kSessionCookie).value_or(""));
}
std::string new_session_token() { return crypto::b64url(crypto::random_bytes(36)); }
std::string new_overlay_key() { return crypto::b64url(crypto::random_bytes(30)); }

bool email_matches(std::string_view address) {
  // No white space anywhere, exactly one "@" after a non-empty local part, and a domain holding a
  // dot with at least one character on each side.
  if (text::contains_space(address)) return false;
  auto at = address.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  auto domain = address.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  // Starts at 1 and stops before the last character, so the dot has a neighbour on both sides:
  // "a.b" passes at i = 1, while ".b" and "a." fail. Writing i + 1 < size() rather than i < size()
  // - 1 keeps an empty domain from wrapping the unsigned size.
  for (std::size_t i = 1; i + 1 < domain.size(); ++i)
    if (domain[i] == '.') return true;
  return false;
}

web::Response with_cookie(const Json& data, const std::string& token,
                          const web::Request& request) {
  auto response = web::Response::json(data);
  web::Cookie cookie;
  cookie.name = std::string(kSessionCookie);
  cookie.value = token;
  // The same span that insert_session adds to the current time, so cookie and database row run out
  // together.
  cookie.max_age = kSessionSeconds;
  cookie.secure = request.secure;
  response.set_cookie(cookie);
  return response;
}

const web::Schema& credentials_schema() {
  static const web::Schema schema{
      web::text_field("email").require(),
      web::text_field("password").require(),
      web::text_field("name").otherwise(""),
  };
  return schema;
}

Accounts::Accounts(const ServiceCore& core) : core_(core) {}

// Tells two cases apart by their message: no cookie or an empty one is "not logged in", while a
// token without a live row is "expired", which also covers a session deleted by logout. A row
// whose expires_at equals the current second already counts as expired. The result carries every
// users column, passhash included.
Json Accounts::require_user(const web::Request& request) const {
  auto token = request.cookie(kSessionCookie);
  if (!token || token->empty()) throw Refusal(401, "ログインが必要です");
  auto row = core_.database.unit([&](db::Connection& c) {
    return c.query_one(
        "SELECT users.* FROM sessions JOIN users ON users.id = sessions.user_id "
        "WHERE sessions.token_hash = ? AND sessions.expires_at > ?",
        {session_hash(*token), unix_seconds()});
  });
  if (!row) throw Refusal(401, "セッションの有効期限が切れました");
  return *row;
}

web::Guard Accounts::session_guard() const {
  // Captures this, so the Accounts object must outlive every route that uses the guard.
  return [this](web::Request& request) { request.state["user"] = require_user(request); };
}

web::Guard Accounts::changing_guard() const {
  return [this](web::Request& request) {
    request.state["user"] = require_user(request);
    protect_origin(request);
  };
}

void Accounts::insert_session(db::Connection& c, const std::string& token, std::int64_t user_id) {
  c.exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
         {session_hash(token), user_id, unix_seconds() + kSessionSeconds});
}

// The row has the fixed id 1, so there is one selection for the whole service. Once it exists the
// insert is ignored, and later registrations and logins leave its owner unchanged.
void Accounts::select_first_profile(std::int64_t user_id) {
  std::lock_guard lock(core_.lock);
  core_.database.unit([&](db::Connection& c) {
    c.exec("INSERT OR IGNORE INTO receiver_settings (id, user_id, enabled, generation) "
           "VALUES (1, ?, 1, 1)",
           {user_id});
  });
}

web::Response Accounts::register_account(web::Request& request) {
  protect_origin(request);
  const Json& body = request.json;
  // Trimmed and lowercased exactly as in login, which looks the address up by equality; the two
  // must stay the same. The password is taken as typed, spaces included. The get calls rely on
  // credentials_schema having already required both texts.
  std::string email = text::lower(text::trim(body["email"].get<std::string>()));
  std::string name = text::trim(body["name"].get<std::string>());
  const std::string& password = body["password"].get_ref<const std::string&>();

  // The placeholder domain is the cloud profiles' own: a local account there would take the
  // address that a cloud account's first login creates.
  if (!email_matches(email) || text::length(email) > limits::kEmailMax ||
      email.substr(email.find('@') + 1) == kCloudPlaceholderDomain)
    throw Refusal(400, "正しいメールアドレスを入力してください", FieldKey{"email"});
  auto name_length = text::length(name);
  if (name_length < limits::kDisplayName.min || name_length > limits::kDisplayName.max)
    throw Refusal(400, "表示名は2〜45文字で入力してください", FieldKey{"name"});
  auto password_length = text::length(password);
  if (password_length < limits::kPassword.min || password_length > limits::kPassword.max)
    throw Refusal(400, "パスワードは8文字以上128文字以下にしてください", FieldKey{"password"});

  const std::string token = new_session_token();
  const std::string hash = password_hash(password);  // slow: computed before taking LOCK
  std::int64_t user_id = 0;
  {
    std::lock_guard lock(core_.lock);
    try {
      // The user and the first session are written in one unit, since the session needs the id
      // just inserted. There is no lookup for an existing address beforehand: a taken one shows up
      // as the ConstraintError below, which leaves no gap between check and insert.
      core_.database.unit([&](db::Connection& c) {
        c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               {email, name, hash, new_overlay_key(), dump(default_rules()), now()});
        user_id = c.last_insert_id();
        insert_session(c, token, user_id);
      });
    } catch (const db::ConstraintError&) {
      throw Refusal(409, "このメールアドレスは登録済みです", FieldKey{"email"});
    }
  }
  select_first_profile(user_id);
  return with_cookie(Json{{"ok", true}}, token, request);
}

web::Response Accounts::login(web::Request& request) {
  protect_origin(request);
  const std::string key = request.peer.empty() ? "unknown" : request.peer;
  // The attempt is taken before the slow password check, so parallel guesses cannot overrun it.
  if (!throttle_.reserve(key))
    throw Refusal(429, "試行回数が多いため、しばらくしてからお試しください");

  std::string email = text::lower(text::trim(request.json["email"].get<std::string>()));
  auto row = core_.database.unit([&](db::Connection& c) {
    return c.query_one("SELECT id, passhash FROM users WHERE email = ?", {email});
  });
  if (!row || !check_password(request.json["password"].get<std::string>(),
                              (*row)["passhash"].get<std::string>())) {
    throw Refusal(401, "メールアドレスまたはパスワードが違います");
  }
  // Reached only with the right password; a failed attempt leaves by the throw above and stays
  // reserved.
  throttle_.clear(key);

  const std::int64_t user_id = (*row)["id"].get<std::int64_t>();
  const std::string token = new_session_token();
  core_.database.unit([&](db::Connection& c) { insert_session(c, token, user_id); });
  select_first_profile(user_id);
  return with_cookie(Json{{"ok", true}}, token, request);
}

web::Response Accounts::logout(web::Request& request) {
  protect_origin(request);
  const Json& user = request.state["user"];
  const std::int64_t user_id = user["id"].get<std::int64_t>();
  // Done before the cloud call, because that call may end the logout early.
  core_.seams.notices().clear_owner(user_id);
  // When the cloud side gives an answer, it is the whole response: the session deletion, the
  // notice and the cookie clearing below are skipped.
  if (auto answer = core_.seams.cloud().logout(request, user)) return std::move(*answer);
  const std::string token = request.cookie(kSessionCookie).value_or("");
  core_.database.unit([&](db::Connection& c) {
    c.exec("DELETE FROM sessions WHERE token_hash = ?", {session_hash(token)});
  });
  // Open private streams of this session notice at once and close.
  core_.changes.notify(user_id);
  auto response = web::Response::json(Json{{"ok", true}});
  response.clear_cookie(kSessionCookie, "/");
  return response;
}

void Accounts::register_routes(web::App& app) {
  web::RouteOptions credentials;
  credentials.body = credentials_schema();
  app.post("/api/auth/register", [this](web::Request& r) { return register_account(r); },
           credentials);
  app.post("/api/auth/login", [this](web::Request& r) { return login(r); }, credentials);

  // logout reads request.state["user"], which this guard fills. The plain session guard is enough,
  // since the handler makes the origin check itself.
  web::RouteOptions session;
  session.guard = session_guard();
  app.post("/api/auth/logout", [this](web::Request& r) { return logout(r); }, session);
}

}  // namespace fragtide::service
