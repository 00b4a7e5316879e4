/*
 * Imitates a sign-in service and a versioned settings store, all kept in memory. A routed request
 * takes the one mutex, passes gate and then reaches its handler. Sign-in goes through token to
 * issue, which records the tokens that bearer later turns back into a user; snapshot and save then
 * work on that user's document. The public methods that touch this state take the same mutex,
 * which is not recursive, so handlers must not call them.
 */
#include "fakes/fake_cloud.hpp"

#include "common/crypto.hpp"
#include "common/json.hpp"

namespace fragtide::fakes {
namespace {

HttpsAnswer json_answer(int status, const Json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}
// Auth's error form without the API version header.
HttpsAnswer auth_error(int status, const std::string& code, const std::string& msg) {
  return json_answer(status, {{"code", status}, {"error_code", code}, {"msg", msg}});
}
// Here "code" is a string, while auth_error puts the numeric status there. The two unused fields
// are sent as null, so a client still finds the keys.
HttpsAnswer rest_error(int status, const std::string& code, const std::string& message) {
  return json_answer(status, {{"code", code}, {"message", message}, {"details", nullptr}, {"hint", nullptr}});
}

std::string uuid() {
  std::string h = crypto::hex(crypto::random_bytes(16));
  // 16 random bytes give 32 hex digits, cut below into groups of 8, 4, 4, 4 and 12. Digit 12 opens
  // the third group, where a UUID carries its version.
  h[12] = '4';
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Returns the first match as sent, without percent-decoding, and an empty string when the name is
// absent. The name must start the pair: in "/a?grant_type=x&type=y", asking for "type" gives "y".
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  const std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= query.size()) {
    // Without a further "&" the end becomes the query's size. The next position is then size + 1,
    // which ends the loop.
    const auto end = std::min(query.find('&', pos), query.size());
    const std::string pair = query.substr(pos, end - pos);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

}  // namespace

FakeCloud::FakeCloud() : https_({kHost}) {
  auto route = [this](const char* path, HttpsAnswer (FakeCloud::*handler)(const HttpsRequest&)) {
    https_.answer(path, std::function<HttpsAnswer(const HttpsRequest&)>([this, handler](const HttpsRequest& r) {
      // The lock is held through gate and the handler, so handlers use the maps without locking
      // and their checks and writes form one step.
      std::lock_guard lock(mutex_);
      if (auto refusal = gate(r)) return *refusal;
      return (this->*handler)(r);
    }));
  };
  route("/auth/v1/signup", &FakeCloud::signup);
  route("/auth/v1/token", &FakeCloud::token);
  route("/auth/v1/user", &FakeCloud::user);
  route("/auth/v1/logout", &FakeCloud::logout);
  route("/rest/v1/rpc/mirvo_settings_snapshot", &FakeCloud::snapshot);
  route("/rest/v1/rpc/mirvo_save_settings", &FakeCloud::save);
}

std::optional<HttpsAnswer> FakeCloud::gate(const HttpsRequest& r) const {
  // The override comes before the key checks, so it also answers requests that have no valid key.
  if (override_) return *override_;
  const auto key = r.headers.find("apikey");
  if (key == r.headers.end()) return json_answer(401, {{"message", "No API key found in request"}});
  if (key->second != kKey) return json_answer(401, {{"message", "Invalid API key"}});
  return std::nullopt;
}

std::string FakeCloud::add_user(const std::string& email, const std::string& password, bool confirmed,
                                const std::string& display_name) {
  std::lock_guard lock(mutex_);
  User u{uuid(), email, password, display_name, confirmed};
  // Adding a known address again replaces the user under a new id. Tokens and settings stored
  // under the old id no longer lead to this user.
  users_[email] = u;
  return u.id;
}

void FakeCloud::confirm(const std::string& email) {
  std::lock_guard lock(mutex_);
  // An unknown address makes at() throw std::out_of_range.
  users_.at(email).confirmed = true;
}

void FakeCloud::set_expires_in(int seconds) {
  std::lock_guard lock(mutex_);
  // This changes only the number reported to clients. Nothing here ends a token by time; an access
  // token stops working when it is revoked or its user is gone.
  expires_in_ = seconds;
}

void FakeCloud::override_all(std::optional<HttpsAnswer> answer) {
  std::lock_guard lock(mutex_);
  override_ = std::move(answer);
}

std::optional<Json> FakeCloud::stored(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(user_id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

std::string FakeCloud::last_redirect() const {
  std::lock_guard lock(mutex_);
  return last_redirect_;
}

bool FakeCloud::access_valid(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  return it != access_.end() && !it->second.empty();
}

HttpsAnswer FakeCloud::signup(const HttpsRequest& r) {
  // Recorded before the body is checked, so a refused sign-up updates it too.
  last_redirect_ = query_value(r.target, "redirect_to");
  const auto body = parse_json(r.body);
  if (!body || !member(*body, "email").is_string() || !member(*body, "password").is_string())
    return auth_error(400, "validation_failed", "bad body");
  const std::string email = (*body)["email"];
  // A known address keeps its id, password and confirmation state. A new one starts unconfirmed
  // and cannot use the password grant until confirm is called.
  if (users_.find(email) == users_.end())
    users_[email] = User{uuid(), email, (*body)["password"], text_value(member(member(*body, "data"), "display_name")), false};
  // The same answer whether or not the address was known.
  return json_answer(200, {{"id", users_[email].id}, {"email", email}, {"confirmation_sent_at", "2026-01-01T00:00:00Z"}});
}

// Adds a fresh pair of tokens and leaves the user's earlier ones as they are, so several sessions
// can exist side by side.
HttpsAnswer FakeCloud::issue(const User& u) {
  const std::string access = "at-" + crypto::hex(crypto::random_bytes(12));
  const std::string refresh = "rt-" + crypto::hex(crypto::random_bytes(12));
  access_[access] = u.id;
  refresh_[refresh] = u.id;
  return json_answer(200, {{"access_token", access}, {"token_type", "bearer"}, {"expires_in", expires_in_},
                           {"refresh_token", refresh}, {"user", {{"id", u.id}, {"email", u.email}}}});
}

HttpsAnswer FakeCloud::token(const HttpsRequest& r) {
  const auto body = parse_json(r.body);
  const std::string grant = query_value(r.target, "grant_type");
  if (!body || !body->is_object()) return auth_error(400, "validation_failed", "bad body");
  if (grant == "password") {
    auto it = users_.find(text_value(member(*body, "email")));
    // An unknown address and a wrong password get the same answer. The confirmation check follows,
    // so only a caller with the right password learns that the address is unconfirmed.
    if (it == users_.end() || it->second.password != text_value(member(*body, "password")))
      return auth_error(400, "invalid_credentials", "Invalid login credentials");
    if (!it->second.confirmed) return auth_error(400, "email_not_confirmed", "Email not confirmed");
    return issue(it->second);
  }
  if (grant == "refresh_token") {
    auto it = refresh_.find(text_value(member(*body, "refresh_token")));
    if (it == refresh_.end()) return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token");
    if (it->second.empty()) return auth_error(400, "refresh_token_already_used", "Already Used");
    // The id is copied first because the next line empties the entry. The key stays in the map,
    // which lets a second use be told apart from a token that was never issued.
    const std::string id = it->second;
    it->second.clear();
    for (const auto& [_, u] : users_)
      if (u.id == id) return issue(u);
    return auth_error(403, "user_not_found", "User not found");
  }
  return auth_error(400, "validation_failed", "unsupported grant");
}

// On failure returns null and fills `refusal`; on success leaves `refusal` alone. The pointer
// leads into users_, so it may be used only while the mutex is held. Header names are looked up in
// lower case, as the server stores them.
const FakeCloud::User* FakeCloud::bearer(const HttpsRequest& r, HttpsAnswer& refusal) const {
  const auto h = r.headers.find("authorization");
  if (h == r.headers.end() || h->second.rfind("Bearer ", 0) != 0) {
    refusal = auth_error(401, "no_authorization", "This endpoint requires a Bearer token");
    return nullptr;
  }
  // "Bearer " is 7 characters long, so the token starts at index 7.
  const auto it = access_.find(h->second.substr(7));
  if (it == access_.end()) {
    refusal = auth_error(403, "bad_jwt", "invalid JWT");
    return nullptr;
  }
  if (it->second.empty()) {
    refusal = auth_error(403, "session_not_found", "Session not found");
    return nullptr;
  }
  for (const auto& [_, u] : users_)
    if (u.id == it->second) return &u;
  refusal = auth_error(403, "user_not_found", "User not found");
  return nullptr;
}

HttpsAnswer FakeCloud::user(const HttpsRequest& r) {
  HttpsAnswer refusal;
  const User* u = bearer(r, refusal);
  if (!u) return refusal;
  Json body = {{"id", u->id}, {"aud", "authenticated"}, {"email", u->email},
               {"user_metadata", {{"display_name", u->display_name}}}, {"app_metadata", Json::object()}};
  // The key is left out for an unconfirmed user, so its presence tells the two states apart.
  if (u->confirmed) body["email_confirmed_at"] = "2026-01-01T00:00:00Z";
  return json_answer(200, body);
}

HttpsAnswer FakeCloud::logout(const HttpsRequest& r) {
  HttpsAnswer refusal;
  if (!bearer(r, refusal)) return refusal;
  // bearer has already accepted this header, so at() and substr(7) cannot fail. Emptying the entry
  // instead of erasing it makes later use answer "session_not_found" rather than "bad_jwt".
  access_[r.headers.at("authorization").substr(7)].clear();
  return {204, {}, ""};
}

HttpsAnswer FakeCloud::snapshot(const HttpsRequest& r) {
  HttpsAnswer refusal;
  const User* u = bearer(r, refusal);
  // The reason given by bearer is dropped, because the settings procedures answer in the REST
  // error form.
  if (!u) return rest_error(401, "42501", "permission denied");
  auto it = settings_.find(u->id);
  if (it == settings_.end())
    return json_answer(200, {{"exists", false}, {"version", nullptr}, {"profile", Json::object()},
                             {"preferences", Json::object()}, {"rules", Json::array()},
                             {"gallery_items", Json::array()}});
  // The saved document is reshaped on the way out: the profile is cut down to the display name,
  // and the preferences are wrapped under "settings".
  const Json& doc = it->second["document"];
  return json_answer(200, {{"exists", true},
                           {"version", it->second["version"]},
                           {"profile", {{"display_name", doc["profile"]["display_name"]}}},
                           {"preferences", {{"settings", doc["preferences"]}}},
                           {"rules", doc["rules"]},
                           {"gallery_items", doc["gallery_items"]}});
}

HttpsAnswer FakeCloud::save(const HttpsRequest& r) {
  HttpsAnswer refusal;
  const User* u = bearer(r, refusal);
  if (!u) return rest_error(401, "42501", "permission denied");
  const auto body = parse_json(r.body);
  if (!body || !body->is_object() || !member(*body, "p_document").is_object() ||
      !member(member(*body, "p_document"), "rules").is_array() ||
      !member(member(*body, "p_document"), "gallery_items").is_array())
    return rest_error(400, "22023", "document has the wrong shape");
  const std::string expected = text_value(member(*body, "p_expected_version"));
  auto it = settings_.find(u->id);
  const std::string current = it == settings_.end() ? std::string() : it->second["version"].get<std::string>();
  // A save must name the version it was based on. If two clients both read version A and one
  // saves, making it B, the other still expects A and gets 409, so it cannot overwrite the newer
  // document.
  if (expected != current) return rest_error(409, "40001", "the settings were changed elsewhere");
  const std::string version = uuid();
  settings_[u->id] = {{"version", version}, {"document", (*body)["p_document"]}};
  return json_answer(200, {{"version", version}});
}

}  // namespace fragtide::fakes
