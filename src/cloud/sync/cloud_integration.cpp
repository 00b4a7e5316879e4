/*
 * Keeps a local profile and its cloud account in step through one `cloud_links` row per linked
 * profile, which holds the version last agreed, whether local changes are still to be sent and the
 * last error. A local save goes through `after_save` to `upload`, which sends the document and
 * records success with `mark`; `apply` goes the other way and replaces the local settings with a
 * given document. Where both locks are held, the client's lock is taken before `core_.lock`, and
 * new code that nests them has to keep that order.
 */
#include "cloud/sync/cloud_integration.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "cloud/cloud_settings.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "gallery/gallery_document.hpp"
#include "service/accounts.hpp"

namespace fragtide::cloud {
namespace {

// The keys allow one link per profile and one profile per cloud account. `ready` is 0 until the
// two sides are first reconciled, `dirty` is 1 while a local change waits to be sent, and
// `version` starts as null. Backups are added as new rows and do not replace earlier ones.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS cloud_links (
  user_id INTEGER PRIMARY KEY REFERENCES users(id),
  supabase_id TEXT UNIQUE NOT NULL,
  email TEXT NOT NULL,
  ready INTEGER NOT NULL DEFAULT 0,
  version TEXT,
  dirty INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS cloud_backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id),
  document TEXT NOT NULL,
  created_at TEXT NOT NULL
);
)sql";

std::optional<Json> read_link(db::Connection& c, std::int64_t user_id) {
  return c.query_one("SELECT * FROM cloud_links WHERE user_id = ?", {user_id});
}

Json read_user(db::Connection& c, std::int64_t user_id) {
  auto row = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
  if (!row) throw Refusal(404);
  return std::move(*row);
}

// The link's version as the save expects it: null while nothing was ever reconciled.
Json link_version(const Json& link) {
  const Json& v = member(link, "version");
  return v.is_string() ? v : Json(nullptr);
}

}  // namespace

// Hash normalised documents: a `gift_id` left out and an empty one mean the same settings but give
// different hashes.
std::string fingerprint(const Json& document) { return crypto::sha256_hex(canonical_dump(document)); }

Json document_of_row(const Json& row) {
  // Rules that cannot be parsed become {}, which `validate` then refuses because `like` is
  // missing.
  const Json rules = parse_json(row["rules"].get<std::string>()).value_or(Json::object());
  Json gallery = gallery::default_gallery();
  const Json stored = gallery::read_gallery(row["gallery_json"].get<std::string>());
  for (const auto& [name, value] : stored.items()) gallery[name] = value;
  // Cards of gift rules that were removed stay in the column but are no part of the settings.
  std::set<std::string> ids;
  if (rules.is_object() && member(rules, "gifts").is_array())
    for (const Json& gift : rules["gifts"])
      if (member(gift, "id").is_string()) ids.insert(gift["id"].get<std::string>());
  // Leftovers have to go before `validate`, which refuses a card without a rule: with cards g1 and
  // g2 and a rule for g1 alone, g1 stays. Cards that are not an object are left for `validate` to
  // refuse.
  if (gallery["cards"].is_object()) {
    Json kept = Json::object();
    for (const auto& [key, card] : gallery["cards"].items())
      if (ids.contains(key)) kept[key] = card;
    gallery["cards"] = std::move(kept);
  }
  return validate(Json{{"schema_version", 1},
                       {"config",
                        {{"name", row["name"]},
                         {"game", row["game"]},
                         {"base_target", row["base_target"]},
                         {"theme", row["theme"]}}},
                       {"rules", rules},
                       {"gallery", std::move(gallery)}});
}

void create_cloud_tables(db::Connection& c) { c.script(kTables); }

CloudIntegration::CloudIntegration(const service::ServiceCore& core, std::unique_ptr<CloudClient> client)
    : core_(core), client_(std::move(client)) {
  core_.database.unit([](db::Connection& c) { create_cloud_tables(c); });
}

std::optional<Json> CloudIntegration::link(std::int64_t user_id) const {
  return core_.database.unit([&](db::Connection& c) { return read_link(c, user_id); });
}

Json CloudIntegration::document(std::int64_t user_id) const {
  const Json row = core_.database.unit([&](db::Connection& c) { return read_user(c, user_id); });
  return document_of_row(row);
}

// A profile without a link is reported as local and gets neither `email` nor `cloud` from here, so
// readers must test `auth_mode` first.
void CloudIntegration::enrich(Json& state, std::int64_t user_id) const {
  const auto found = link(user_id);
  state["auth_mode"] = found ? "cloud" : "local";
  if (!found) return;
  const Json& l = *found;
  state["email"] = l["email"];
  state["cloud"] = Json{{"ready", l["ready"].get<std::int64_t>() != 0},
                        {"pending", l["dirty"].get<std::int64_t>() != 0},
                        {"error", l["error"]},
                        {"admin_authorization", "separate-server-required"}};
}

// Vault entries are keyed by the token hash of a local session. Filtering by expiry also leaves
// out sessions that have run out but are still in the table.
void CloudIntegration::forget_ended_sessions() {
  const auto live = core_.database.unit([](db::Connection& c) {
    return c.query("SELECT token_hash FROM sessions WHERE expires_at > ?", {unix_seconds()});
  });
  std::set<std::string> keep;
  for (const Json& row : live) keep.insert(row["token_hash"].get<std::string>());
  client_->vault().keep_only(keep);
}

void CloudIntegration::mark(std::int64_t user_id, const Json& fields) {
  // Column names are spliced into the statement, since SQL cannot bind them, so nothing but these
  // four may pass; values are bound. Fields `dirty` and `error` give "dirty = ?, error = ?", with
  // the profile id bound last.
  static const std::set<std::string> allowed{"dirty", "error", "ready", "version"};
  std::string assignments;
  std::vector<db::Param> params;
  for (const auto& [name, value] : fields.items()) {
    if (!allowed.contains(name)) throw std::logic_error("Invalid cloud metadata");
    assignments += (assignments.empty() ? "" : ", ") + name + " = ?";
    if (value.is_boolean())
      params.emplace_back(value.get<bool>());
    else if (value.is_number_integer())
      params.emplace_back(value.get<std::int64_t>());
    else if (value.is_string())
      params.emplace_back(value.get<std::string>());
    else
      params.emplace_back(nullptr);
  }
  if (assignments.empty()) return;
  params.emplace_back(user_id);
  std::lock_guard lock(core_.lock);
  // The revision rises together with the link change, and the notification follows the unit, so a
  // woken reader finds both.
  core_.database.unit([&](db::Connection& c) {
    c.exec("UPDATE cloud_links SET " + assignments + " WHERE user_id = ?", params);
    c.exec("UPDATE users SET revision = revision + 1 WHERE id = ?", {user_id});
  });
  core_.changes.notify(user_id);
}

void CloudIntegration::backup(std::int64_t user_id, const Json& document) {
  core_.database.unit([&](db::Connection& c) {
    c.exec("INSERT INTO cloud_backups (user_id, document, created_at) VALUES (?, ?, ?)",
           {user_id, dump(document), now()});
  });
}

// `expected` is the fingerprint of the local settings the decision was based on. The order
// matters: the comparison precedes the first write, so a mismatch changes nothing, and the backup
// takes the old document before it is overwritten.
void CloudIntegration::apply(std::int64_t user_id, const Json& incoming, const std::string& version,
                             const std::string& expected) {
  const Json document = validate(incoming);
  {
    std::lock_guard lock(core_.lock);
    core_.database.unit([&](db::Connection& c) {
      // Every writer of settings holds LOCK: the check and the write see the same row.
      const Json current = document_of_row(read_user(c, user_id));
      if (fingerprint(current) != expected) throw CloudError(kLocalChangedMessage, 409);
      c.exec("INSERT INTO cloud_backups (user_id, document, created_at) VALUES (?, ?, ?)",
             {user_id, dump(current), now()});
      const Json& config = document["config"];
      c.exec("UPDATE users SET name = ?, game = ?, base_target = ?, theme = ?, rules = ?, "
             "gallery_json = ?, revision = revision + 1 WHERE id = ?",
             {config["name"].get<std::string>(), config["game"].get<std::string>(),
              config["base_target"].get<std::int64_t>(), config["theme"].get<std::string>(),
              dump(document["rules"]), dump(document["gallery"]), user_id});
      const auto changed = c.exec(
          "UPDATE cloud_links SET ready = 1, dirty = 0, error = '', version = ? WHERE user_id = ?",
          {version, user_id});
      if (changed != 1) throw std::logic_error("apply: the profile has no cloud link");
    });
  }
  core_.changes.notify(user_id);
}

// Runs on the caller's connection so that the flag can be set in the same unit as the settings it
// describes. Unlike `mark` it neither raises the revision nor notifies; without a link it changes
// nothing.
void CloudIntegration::mark_pending(db::Connection& c, std::int64_t user_id) {
  c.exec("UPDATE cloud_links SET dirty = 1 WHERE user_id = ?", {user_id});
}

std::optional<std::string> CloudIntegration::upload_key(std::int64_t user_id, const std::string& saving) const {
  const auto sessions = core_.database.unit([&](db::Connection& c) {
    return c.query("SELECT token_hash FROM sessions WHERE user_id = ? AND expires_at > ? "
                   "ORDER BY expires_at DESC",
                   {user_id, unix_seconds()});
  });
  std::vector<std::string> keys;
  for (const Json& s : sessions) keys.push_back(s["token_hash"].get<std::string>());
  // The saving session first, and only when it is one of this profile's.
  if (std::find(keys.begin(), keys.end(), saving) != keys.end()) keys.insert(keys.begin(), saving);
  // The other sessions follow, latest expiry first. With keys A, B and saving B the list is B, A,
  // B; the repeat just tests one file again. An error from `exists` counts as no file, so the next
  // key is tried.
  for (const std::string& key : keys) {
    std::error_code ec;
    if (std::filesystem::exists(client_->vault().path(key), ec)) return key;
  }
  return std::nullopt;
}

void CloudIntegration::upload(std::int64_t user_id, const std::string& session_key) {
  // Held from reading the version to recording the new one; otherwise two uploads could send
  // against the same version and the later one would conflict.
  std::lock_guard cloud_lock(client_->lock());
  const auto current = link(user_id);
  if (!current) return;
  const Json document = this->document(user_id);
  const std::string sent = fingerprint(document);
  const auto key = upload_key(user_id, session_key);
  if (!key) throw VaultError(std::string(kVaultMissing));
  const Json reply = client_->save(*key, (*current)["supabase_id"].get<std::string>(), to_cloud(document),
                                   link_version(*current));
  // This method does not hold `core_.lock` during the request, so settings may change meanwhile.
  // If A was sent and the row now holds B, the fingerprints differ and `dirty` stays 1 beside the
  // new version, against which B can be sent later.
  const bool pending = fingerprint(this->document(user_id)) != sent;
  mark(user_id, Json{{"version", version_text(member(reply, "version"))}, {"dirty", pending ? 1 : 0}, {"error", ""}});
}

void CloudIntegration::after_save(std::int64_t user_id, const std::string& session_key) {
  const auto current = link(user_id);
  if (!current) return;
  // Set before the attempt, so a failed upload leaves the change marked as waiting.
  mark(user_id, Json{{"dirty", 1}});
  // A profile not reconciled yet never uploads on its own.
  if ((*current)["ready"].get<std::int64_t>() == 0) return;
  // These three kinds of error end as text in the link row, so a cloud problem does not fail the
  // local save; other exceptions pass through.
  try {
    upload(user_id, session_key);
  } catch (const CloudError& e) {
    mark(user_id, Json{{"error", e.what()}});
  } catch (const VaultError& e) {
    mark(user_id, Json{{"error", e.what()}});
  } catch (const SettingsError& e) {
    mark(user_id, Json{{"error", e.what()}});
  }
}

std::optional<web::Response> CloudIntegration::logout(web::Request& request, const Json& user) {
  const std::int64_t user_id = user["id"].get<std::int64_t>();
  const auto current = link(user_id);
  if (!current) return std::nullopt;
  const std::string key = service::session_key(request);
  bool revoked = false;
  // A vault or file error just leaves `revoked` false: the local logout below goes ahead whether
  // or not the cloud confirmed, and the reply says which it was.
  try {
    revoked = client_->logout(key, (*current)["supabase_id"].get<std::string>());
  } catch (const VaultError&) {
    revoked = false;
  } catch (const std::filesystem::filesystem_error&) {
    revoked = false;
  }
  {
    std::lock_guard lock(core_.lock);
    // The session row goes by key, but reception is switched off for the whole profile, so its
    // other logins lose it too.
    core_.database.unit([&](db::Connection& c) {
      c.exec("DELETE FROM sessions WHERE token_hash = ?", {key});
      // Live reception of this profile stops with its logout.
      c.exec("UPDATE receiver_settings SET enabled = 0, generation = generation + 1 WHERE user_id = ?",
             {user_id});
    });
  }
  core_.seams.receivers().notify_receivers();
  core_.changes.notify(user_id);
  auto response = web::Response::json(
      Json{{"ok", true}, {"cloud_revoked", revoked}, {"message", revoked ? kLoggedOut : kLoggedOutLocally}});
  response.clear_cookie(service::kSessionCookie, "/");
  return response;
}

// A public snapshot gets nothing added, which keeps the e-mail address and link state out of it.
void CloudSnapshot::extend(Json& snapshot, const Json& user_row, bool is_public) {
  if (!is_public) cloud_.enrich(snapshot, user_row["id"].get<std::int64_t>());
}

void LocalOnlySnapshot::extend(Json& snapshot, const Json& /*user_row*/, bool is_public) {
  if (!is_public) snapshot["auth_mode"] = "local";
}

}  // namespace fragtide::cloud
