/*
 * Serves the HTTP side of joining a local profile to a cloud account: sign-up, login, comparison
 * of both settings, proof of an older local profile, and the copy the user chose. A guard puts the
 * user and the link row into request.state before the handlers of linked routes read them. The
 * state route hands out a cloud version and a local fingerprint, and resolve goes on only while
 * both still match. A ticket from preview carries the proof of an older profile over to resolve.
 * Sign-up, login and preview share one failure counter under separate keys, and each reserves an
 * attempt before the password is tried.
 */
#include "cloud/sync/cloud_routes.hpp"

#include <mutex>

#include "cloud/cloud_settings.hpp"
#include "cloud/token_vault.hpp"
#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "service/form_limits.hpp"
#include "service/rules.hpp"

namespace fragtide::cloud {
namespace {

namespace limits = service::limits;

// Sign-up and login reserve under the same key, the client address, so their failures add up to
// this one limit.
constexpr std::size_t kLoginFailureLimit = 12;
constexpr std::size_t kPreviewFailureLimit = 8;

constexpr const char* kNeedOrigin = "送信元の確認が必要です";
constexpr const char* kBadCredentials = "メールアドレスと8〜128文字のパスワードを確認してください";
constexpr const char* kBadName = "表示名は2〜45文字です";
constexpr const char* kTooManyLogins = "しばらく待って再試行してください";
constexpr const char* kTooManyPreviews = "旧プロフィールの確認回数が多いため、しばらく待ってください";
constexpr const char* kOldProfileRefused = "旧ローカルプロフィールの認証情報が違います";
constexpr const char* kNoChoice = "内容を確認し、同期方法を選んでください";
constexpr const char* kChangedSinceCompare = "確認後に設定が変わりました。画面を再読み込みして比較してください";
constexpr const char* kNoCloudSettings = "クラウド設定はまだありません";
constexpr const char* kTicketInvalid = "移行確認の有効期限が切れました。もう一度確認してください";
constexpr const char* kOldProfileChanged = "旧ローカル設定が変更されました。もう一度プレビューしてください";
constexpr const char* kNotLinked = "クラウドアカウントでログインしてください";
constexpr const char* kNoWindow = "Windowsアプリを起動し、タスクバーからMIRVO STREAMへ戻ってください";
constexpr const char* kReturning =
    "アプリへ戻り、メール・パスワードでログインしてください。認証完了はログイン時に確認します。";
constexpr const char* kScope = "settings-only; live runtime remains on this PC";
// 'self' admits files of this origin but not inline code, so a script or style written directly
// into email_confirmed.html would be blocked by the browser.
constexpr const char* kConfirmedPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// Requests without a known peer share the key "unknown", and so one failure count.
std::string client_address(const web::Request& request) {
  return request.peer.empty() ? "unknown" : request.peer;
}

// The address of a cloud profile: a unique key only, never shown or delivered.
std::string placeholder_address(const std::string& cloud_id) {
  // Built from the cloud id, not the e-mail, so a changed cloud e-mail, which login writes to
  // cloud_links, leaves users.email as it was.
  return "cloud:" + cloud_id + "@" + std::string(service::kCloudPlaceholderDomain);
}

// Needs request.state["user"], so it may be called only after a guard has stored the signed-in
// user there.
std::int64_t user_id_of(const web::Request& request) { return request.state["user"]["id"].get<std::int64_t>(); }

// The e-mail and password of a cloud sign-up or login, checked: (e-mail, password).
std::pair<std::string, std::string> credentials(const web::Request& request) {
  // The e-mail is trimmed and lower-cased before it is checked. The password is taken exactly as
  // sent, so spaces at its ends count towards its length.
  std::string email = text::lower(text::trim(request.json["email"].get<std::string>()));
  std::string password = request.json["password"].get<std::string>();
  const auto password_length = text::length(password);
  if (!service::email_matches(email) || text::length(email) > limits::kEmailMax ||
      password_length < limits::kPassword.min || password_length > limits::kPassword.max)
    throw Refusal(400, kBadCredentials);
  return {std::move(email), std::move(password)};
}

// The profile name of a new cloud account: its display name as text, trimmed and cut to the
// display name's longest; "CREATOR" when that leaves fewer characters than its shortest.
std::string profile_name(const Json& user) {
  // When user_metadata is not an object, the metadata value itself takes the place of the display
  // name; a null one therefore gives an empty name and ends as "CREATOR".
  const Json& metadata = member(user, "user_metadata");
  const Json& value = metadata.is_object() ? member(metadata, "display_name") : metadata;
  std::string name = value.is_null() ? std::string() : text_value(value);
  if (name.empty()) name = "CREATOR";
  // Trimming can shorten a name that passed the test for empty, so the length is tested again
  // below. With a minimum of 2, " A " becomes "A", has length 1 and is replaced by "CREATOR".
  name = text::cut(text::trim(name), limits::kDisplayName.max);
  return text::length(name) < limits::kDisplayName.min ? "CREATOR" : name;
}

bool is_cloud_path(std::string_view path) {
  return path.starts_with("/api/cloud/") || path == "/cloud-setup" || path == "/auth/email-confirmed";
}

// Registered for the responses of the whole application, so the path test keeps these headers off
// the other routes. no-store matters here because the replies carry settings and login results.
void cloud_headers(const web::Request& request, web::Response& response) {
  if (!is_cloud_path(request.path)) return;
  response.set_header("Cache-Control", "no-store");
  response.set_header("Pragma", "no-cache");
  response.set_header("X-Content-Type-Options", "nosniff");
  response.set_header("Referrer-Policy", "no-referrer");
  if (request.path == "/auth/email-confirmed") response.set_header("Content-Security-Policy", kConfirmedPagePolicy);
}

// The cloud's three error kinds carry messages meant for the user as they are. Called inside a
// catch block; any other failure goes on as it was.
web::Response cloud_failure(const web::Request&) {
  // Rethrows the exception being handled so that it can be sorted by type; with none in flight,
  // this statement would end the process. A CloudError brings its own status, such as the 409
  // thrown by resolve, while the other two kinds get a fixed one.
  try {
    throw;
  } catch (const CloudError& e) {
    return web::Response::json(Json{{"detail", e.what()}}, e.status());
  } catch (const VaultError& e) {
    return web::Response::json(Json{{"detail", e.what()}}, 401);
  } catch (const SettingsError& e) {
    return web::Response::json(Json{{"detail", e.what()}}, 400);
  }
}

// The cloud routes answer their expected failures themselves, so that they are not logged as
// failures of the service; the application's failure handler covers the other routes (logout).
web::Handler answering(web::Handler handler) {
  // Wraps the handler alone. The route's guard is passed separately through options, so what a
  // guard throws does not pass through here.
  return [handler = std::move(handler)](web::Request& request) {
    try {
      return handler(request);
    } catch (const Refusal&) {
      throw;
    } catch (...) {
      return cloud_failure(request);
    }
  };
}

// One schema serves both login and register, since they share one route pattern; sign_up also
// reads the name from it.
const web::Schema& credentials_body() { return service::credentials_schema(); }

const web::Schema& preview_body() {
  // Built once, on the first call. There is no minimum password length: a short password goes on
  // to the hash check and counts as a wrong one.
  static const web::Schema schema{
      web::text_field("email").require().max_len(limits::kEmailMax),
      web::text_field("password").require().max_len(limits::kPassword.max),
  };
  return schema;
}

const web::Schema& resolution_body() {
  // local_version is a SHA-256 in hex, 32 bytes at two characters each, which fills the 64
  // exactly. Leaving out confirmed makes it false, and resolve refuses that; an empty ticket means
  // that none was sent.
  static const web::Schema schema{
      web::text_field("choice").require(),
      web::text_field("version").require().max_len(64),
      web::text_field("local_version").require().max_len(64),
      web::bool_field("confirmed").otherwise(false),
      web::text_field("ticket").otherwise("").max_len(128),
  };
  return schema;
}

}  // namespace

void protect(const web::Request& request) {
  service::protect_origin(request);
  // A request without an Origin header is refused here even when protect_origin lets it pass.
  if (!request.header("Origin")) throw Refusal(403, kNeedOrigin);
}

// cloud_ is null when the service runs without cloud settings. Handlers and guards go through this
// accessor, so they answer 503 instead of following a null pointer; code that reads cloud_
// directly must test it first.
CloudIntegration& CloudRoutes::cloud() const {
  if (!cloud_) throw Refusal(503, std::string(kNotConfigured));
  return *cloud_;
}

// The user is stored first because user_id_of reads it on the next line. The link row is a copy
// from the moment of the guard: handlers that read request.state["link"] do not see later changes
// to it.
void CloudRoutes::require_linked(web::Request& request) const {
  request.state["user"] = accounts_.require_user(request);
  auto link = cloud().link(user_id_of(request));
  if (!link) throw Refusal(403, kNotLinked);
  request.state["link"] = std::move(*link);
}

// Checks the origin itself, because its route is registered without a guard. It needs neither a
// login nor a configured cloud.
web::Response CloudRoutes::return_to_app(web::Request& request) {
  protect(request);
  if (!window_.available()) throw Refusal(503, kNoWindow);
  window_.request_return();
  return web::Response::json(Json{{"ok", true}, {"message", kReturning}});
}

web::Response CloudRoutes::sign_up(web::Request& request) {
  CloudClient& client = cloud().client();
  // Checked before an attempt is reserved, so a malformed e-mail or password costs nothing against
  // the limit.
  auto [email, password] = credentials(request);
  const std::string address = client_address(request);
  // The attempt is taken before the cloud is asked, so parallel attempts cannot overrun the limit.
  const auto attempt = failures_.reserve(address, kLoginFailureLimit);
  if (!attempt) throw Refusal(429, kTooManyLogins);
  Json reply;
  try {
    const std::string name = text::trim(request.json["name"].get<std::string>());
    const auto name_length = text::length(name);
    // This refusal leaves through the catch-all below, which gives the attempt back: a bad name is
    // not a failed sign-up.
    if (name_length < limits::kDisplayName.min || name_length > limits::kDisplayName.max) throw Refusal(400, kBadName);
    reply = client.register_user(email, password, name);
  } catch (const CloudError&) {
    throw;  // counted: the reserved attempt stays
  } catch (...) {
    failures_.release(address, *attempt);
    throw;
  }
  // A sign-up that went through neither counts nor clears the earlier failures.
  failures_.release(address, *attempt);
  // No local profile or session is created here; both come with the first login.
  return web::Response::json(reply);
}

// Runs in a fixed order: cloud login, tokens into the vault, then profile, link and session row in
// one unit of work, and the cookie last. The browser therefore gets a session token only once
// everything behind it exists.
web::Response CloudRoutes::login(web::Request& request) {
  CloudClient& client = cloud().client();
  auto [email, password] = credentials(request);
  const std::string address = client_address(request);
  const auto attempt = failures_.reserve(address, kLoginFailureLimit);
  if (!attempt) throw Refusal(429, kTooManyLogins);
  std::pair<Json, Json> signed_in;
  try {
    signed_in = client.login(email, password);
  } catch (const CloudError&) {
    throw;  // counted: the reserved attempt stays
  } catch (...) {
    failures_.release(address, *attempt);
    throw;
  }
  const auto& [user, session] = signed_in;
  // Drops the whole count of this address, including the attempt just reserved and earlier failed
  // sign-ups.
  failures_.clear(address);

  const std::string token = service::new_session_token();
  // The browser gets the token, while the vault and the sessions table are keyed by its hash. Both
  // must use the same key, or later requests could not find their cloud tokens.
  const std::string key = service::session_hash(token);
  // Stored before the session row is written, so a committed session already has its tokens; the
  // catch block below undoes this when the database part fails.
  client.store(key, session);
  const std::string cloud_id = user["id"].get<std::string>();
  const std::string cloud_email = user["email"].get<std::string>();
  std::int64_t user_id = 0;
  try {
    const std::string name = profile_name(user);
    // Slow: computed before taking LOCK. No local password login is possible for this profile.
    const std::string passhash = service::password_hash(crypto::b64url(crypto::random_bytes(40)));
    // Held across the lookup and the inserts: two simultaneous first logins of one cloud account
    // would otherwise both find no link and both create a profile.
    std::lock_guard lock(core_.lock);
    core_.database.unit([&](db::Connection& c) {
      // Looked up by cloud id, since the e-mail may have changed; the stored copy is then
      // refreshed.
      auto link = c.query_one("SELECT user_id FROM cloud_links WHERE supabase_id = ?", {cloud_id});
      if (link) {
        user_id = (*link)["user_id"].get<std::int64_t>();
        c.exec("UPDATE cloud_links SET email = ? WHERE user_id = ?", {cloud_email, user_id});
      } else {
        c.exec("INSERT INTO users (email, name, passhash, overlay_key, rules, created_at) "
               "VALUES (?, ?, ?, ?, ?, ?)",
               {placeholder_address(cloud_id), name, passhash, service::new_overlay_key(),
                dump(service::default_rules()), now()});
        // Must be read before the next INSERT, which may replace the connection's last id.
        user_id = c.last_insert_id();
        c.exec("INSERT INTO cloud_links (user_id, supabase_id, email) VALUES (?, ?, ?)",
               {user_id, cloud_id, cloud_email});
      }
      // Part of the same unit, so a failure here also takes back a profile and link created just
      // above.
      c.exec("INSERT INTO sessions (token_hash, user_id, expires_at) VALUES (?, ?, ?)",
             {key, user_id, unix_seconds() + service::kSessionSeconds});
    });
  } catch (...) {
    // A login that cannot be completed locally leaves no tokens behind. Should the removal fail
    // too, the caller still learns why the login failed; the file belongs to no session and goes
    // at the next start.
    try {
      client.vault().remove(key);
    } catch (const std::exception&) {
      log::error("cloud_routes", "removing the tokens of a failed login failed: " + log::current_exception_type());
    }
    throw;
  }
  accounts_.select_first_profile(user_id);
  const auto link = cloud().link(user_id);
  // A profile goes straight to the dashboard only when it is reconciled and has nothing waiting.
  // With ready 1 and dirty 1 it is still sent to /cloud-setup.
  const bool settled = link && (*link)["ready"].get<std::int64_t>() != 0 && (*link)["dirty"].get<std::int64_t>() == 0;
  return service::with_cookie(Json{{"ok", true}, {"next", settled ? "/dashboard" : "/cloud-setup"}}, token,
                              request);
}

// Gathers both sides for the user to compare. The page sends version and local_version back to
// resolve, which uses them to tell whether either side has moved since.
web::Response CloudRoutes::state(web::Request& request) {
  CloudIntegration& integration = cloud();
  const std::int64_t user_id = user_id_of(request);
  const Json& link = request.state["link"];
  const Json snapshot =
      integration.client().snapshot(service::session_key(request), link["supabase_id"].get<std::string>());
  const Json local = integration.document(user_id);
  Json cloud_document = nullptr;
  std::string cloud_error;
  try {
    // Cloud settings that cannot be converted do not fail the request: cloud stays null and
    // cloud_error says why. A null cloud with an empty cloud_error means there was no document to
    // convert. A local document that does not fit is different and answers 400.
    if (auto converted = from_cloud(snapshot)) cloud_document = std::move(*converted);
  } catch (const SettingsError& e) {
    cloud_error = e.what();
  }
  return web::Response::json(Json{{"local", local},
                                  {"local_version", fingerprint(local)},
                                  {"cloud", std::move(cloud_document)},
                                  {"cloud_error", cloud_error},
                                  {"version", version_text(member(snapshot, "version"))},
                                  {"cloud_exists", truthy(member(snapshot, "exists"))},
                                  {"pending", link["dirty"].get<std::int64_t>() != 0},
                                  {"ready", link["ready"].get<std::int64_t>() != 0},
                                  {"scope", kScope}});
}

// Proves knowledge of an old local profile's password and returns that profile's settings with a
// ticket for resolve. It writes nothing to the old profile.
web::Response CloudRoutes::preview(web::Request& request) {
  CloudIntegration& integration = cloud();
  const std::string key = service::session_key(request);
  // Normalised before it becomes part of the limit key, so other spellings in case or outer spaces
  // share one count.
  const std::string email = text::lower(text::trim(request.json["email"].get<std::string>()));
  // Counted per old profile (its address), not per login session: a fresh cloud login must not
  // start a fresh count of guesses at the same local password.
  const std::string limit_key = "preview:" + email;
  const auto attempt = failures_.reserve(limit_key, kPreviewFailureLimit);
  if (!attempt) throw Refusal(429, kTooManyPreviews);
  std::optional<Json> source;
  bool matches = false;
  try {
    // Profiles already linked to a cloud account are left out, so they cannot serve as an import
    // source.
    source = core_.database.unit([&](db::Connection& c) {
      return c.query_one("SELECT id, passhash FROM users WHERE email = ? AND id NOT IN "
                         "(SELECT user_id FROM cloud_links)",
                         {email});
    });
    // The password is derived whether or not the address has a profile, so that the answer's
    // timing does not tell which addresses have one.
    const std::string& stored =
        source ? (*source)["passhash"].get_ref<const std::string&>() : service::unmatchable_password_hash();
    // The password check must stay the left operand: with source first, && would skip the
    // derivation for an unknown address.
    matches = service::check_password(request.json["password"].get<std::string>(), stored) && source;
  } catch (...) {
    failures_.release(limit_key, *attempt);  // not a wrong password
    throw;
  }
  if (!matches) throw Refusal(401, kOldProfileRefused);  // the reserved attempt stays counted
  failures_.clear(limit_key);
  const std::int64_t source_id = (*source)["id"].get<std::int64_t>();
  const Json document = integration.document(source_id);
  // Ties the ticket to this login session, this profile, the source and the settings shown.
  // resolve looks it up with the same session and profile and compares the fingerprint again.
  const std::string ticket = tickets_.issue(key, user_id_of(request), source_id, fingerprint(document));
  return web::Response::json(Json{{"ticket", ticket}, {"document", document}, {"source_preserved", true}});
}

// Carries out the chosen direction: download writes the cloud document into the profile, while
// upload and import_local save a document to the cloud first and then write it locally. Each path
// first confirms that neither side has changed since the user compared them.
web::Response CloudRoutes::resolve(web::Request& request) {
  CloudIntegration& integration = cloud();
  const Json& body = request.json;
  const std::string choice = body["choice"].get<std::string>();
  if (!body["confirmed"].get<bool>() || (choice != "download" && choice != "upload" && choice != "import_local"))
    throw Refusal(400, kNoChoice);
  const std::string version = body["version"].get<std::string>();
  const std::string local_version = body["local_version"].get<std::string>();
  const std::string ticket = body["ticket"].get<std::string>();
  const std::int64_t user_id = user_id_of(request);
  const std::string key = service::session_key(request);
  const std::string uid = request.state["link"]["supabase_id"].get<std::string>();
  CloudClient& client = integration.client();

  // No automatic upload runs between the comparison's check and the last write.
  std::lock_guard cloud_lock(client.lock());
  const Json snapshot = client.snapshot(key, uid);
  // Either difference ends with 409 before anything is written, so the user decides again on
  // current values.
  if (version_text(member(snapshot, "version")) != version ||
      fingerprint(integration.document(user_id)) != local_version)
    throw CloudError(kChangedSinceCompare, 409);

  if (choice == "download") {
    const auto document = from_cloud(snapshot);
    if (!document) throw Refusal(400, kNoCloudSettings);
    // Passes local_version on because apply compares it again under LOCK, which catches a local
    // save made after the check above. apply also backs up the settings it replaces.
    integration.apply(user_id, *document, version, local_version);
  } else {
    Json document;
    if (choice == "import_local") {
      // Found only with the session key and profile it was issued for, so a ticket from another
      // login is refused.
      const auto found = tickets_.find(ticket, key, user_id);
      if (!found) throw Refusal(403, kTicketInvalid);
      document = integration.document(found->source_id);
      // The source is read afresh, not taken from the preview, so a change made in between must be
      // caught here: the user confirmed the earlier content.
      if (fingerprint(document) != found->fingerprint) throw CloudError(kOldProfileChanged, 409);
    } else {
      document = integration.document(user_id);
    }
    // The save below replaces the cloud copy, so an existing one is backed up first; if the backup
    // throws, nothing is uploaded.
    if (truthy(member(snapshot, "exists")))
      integration.backup(user_id, Json{{"source", "cloud-before-upload"}, {"snapshot", snapshot}});
    // Hands over the version the user compared against; the reply carries the new one. If 7 was
    // compared and the save returns 8, mark records 8 as pending and apply then makes the link
    // ready against 8.
    const Json reply = client.save(key, uid, to_cloud(document), Json(version));
    const std::string saved = version_text(member(reply, "version"));
    // Should the write-back fail, the profile stays pending against the new cloud version.
    integration.mark(user_id, Json{{"version", saved}, {"dirty", 1}, {"error", ""}});
    // For import_local this brings the old profile's settings into the current one. For upload the
    // document is already the local one, and the call serves to settle the link.
    integration.apply(user_id, document, saved, local_version);
    // Given up only after the last write, so a resolve that failed earlier does not use up the
    // ticket.
    if (!ticket.empty()) tickets_.remove(ticket);
  }
  return web::Response::json(Json{{"ok", true}, {"next", "/dashboard"}, {"source_preserved", true}});
}

void CloudRoutes::register_routes(web::App& app) {
  app.on_failure(cloud_failure);
  app.on_response(cloud_headers);

  // The route lambdas keep a bare this, so this object must outlive the application's use of them.
  auto linked = [this](web::Request& r) { require_linked(r); };
  // The login and link are checked before the origin, so a request without a login gets the
  // account refusal first.
  auto linked_changing = [this](web::Request& r) {
    require_linked(r);
    protect(r);
  };
  auto options = [](web::Guard guard, std::optional<web::Schema> body) {
    web::RouteOptions o;
    o.guard = std::move(guard);
    o.body = std::move(body);
    return o;
  };

  // Without cloud settings the page still opens and shows what the state route says.
  auto linked_page = [this](web::Request& r) {
    // With no cloud settings, require_linked would answer 503 through cloud(), so a local login is
    // enough to open the page.
    if (cloud_) return require_linked(r);
    r.state["user"] = accounts_.require_user(r);
  };
  app.get("/cloud-setup", [this](web::Request&) { return l10n_.page(resources_ / "static" / "cloud_setup.html"); },
          options(linked_page, std::nullopt));
  // Has no guard, so the page opens in a browser that holds no login session.
  app.get("/auth/email-confirmed",
          [this](web::Request&) { return l10n_.page(resources_ / "static" / "email_confirmed.html"); });
  app.post("/api/cloud/return-to-app", answering([this](web::Request& r) { return return_to_app(r); }));
  app.post(
      "/api/cloud/auth/{operation}",
      answering([this](web::Request& r) { return r.param("operation") == "login" ? login(r) : sign_up(r); }),
      options(
          [](web::Request& r) {
            protect(r);
            const std::string& operation = r.param("operation");
            // Other operations end here with 404, which lets the handler treat whatever is not
            // "login" as a registration.
            if (operation != "login" && operation != "register") throw Refusal(404);
          },
          credentials_body()));
  app.get("/api/cloud/state", answering([this](web::Request& r) { return state(r); }), options(linked, std::nullopt));
  app.post("/api/cloud/migration/preview", answering([this](web::Request& r) { return preview(r); }),
           options(linked_changing, preview_body()));
  app.post("/api/cloud/resolve", answering([this](web::Request& r) { return resolve(r); }),
           options(linked_changing, resolution_body()));
}

}  // namespace fragtide::cloud
