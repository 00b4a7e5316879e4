/*
 * Runs the admin web service: start-up, request pipeline, sign-in and the session checks in front
 * of its routes. create_app validates the configuration, fills Impl, then installs wrappers and
 * routes that refer back to it. A sign-in, by one-time demo code or through the OpenID provider,
 * ends in issue_session, which stores a session row and sets its cookie. read_gate finds that row
 * again on guarded requests, and write_gate adds the origin and token checks. The demo code's
 * state is shared between requests under auth_mutex.
 */
#include "mirvo_admin/server.hpp"

#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/resources.hpp"
#include "common/text.hpp"
#include "localization/localization.hpp"
#include "mirvo_admin/handshake_cookie.hpp"
#include "mirvo_admin/oidc_client.hpp"
#include "mirvo_admin/records.hpp"

namespace fragtide::mirvo_admin {
namespace {

// Seconds, counted from sign-in. read_gate does not move expires_at, so a session ends after 1800
// seconds even while it is in use.
constexpr std::int64_t kSessionLifetime = 1800;
constexpr double kDemoWindow = 600.0;
constexpr double kFailureWindow = 60.0;
constexpr std::size_t kFailureLimit = 5;
// Bounds for the ID token's auth_time around the current time. The past bound equals the
// max_age=300 that authorization_url asks of the provider; change the two together. The future
// bound allows for clocks that differ.
constexpr std::int64_t kAuthTimePast = 300;
constexpr std::int64_t kAuthTimeFuture = 60;

constexpr const char* kNeedAdmin = "運営者の本人認証と権限確認が必要です";
constexpr const char* kBadOrigin = "送信元を確認できません";
constexpr const char* kBadToken = "操作トークンが無効です";
constexpr const char* kDemoOnly = "ローカルのデモ専用です";
constexpr const char* kFailed = "管理処理に失敗しました。エラーログを確認してください。";
// Without 'unsafe-inline', browsers ignore inline scripts and style blocks, so the pages have to
// load both as files from this origin.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

bool loopback_peer(const web::Request& request) { return request.peer == "127.0.0.1" || request.peer == "::1"; }

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

// The Host header's name without its port; brackets of an IPv6 literal removed.
std::string host_name(std::string_view header) {
  // An IPv6 literal contains colons itself, so the port cannot be found by the first colon:
  // "[::1]:8080" gives "::1", while "LocalHost:8080" gives "localhost". A bracket that is never
  // closed returns the header unchanged.
  if (header.starts_with('[')) {
    const auto close = header.find(']');
    return close == std::string_view::npos ? std::string(header) : text::ascii_lower(header.substr(1, close - 1));
  }
  return text::ascii_lower(header.substr(0, header.find(':')));
}

// The argument counts random bytes, not characters: 48 bytes become 64 characters. The base64url
// alphabet needs no escaping in a cookie or a query.
std::string random_text(std::size_t bytes) { return crypto::b64url(crypto::random_bytes(bytes)); }

Json detail(std::string_view text) { return Json{{"detail", text}}; }

}  // namespace

// The name written to the audit log. A provider subject appears only as the first 16 characters of
// its digest, so entries of one person can be matched without the log holding the subject.
std::string actor(const Json& session) {
  if (member(session, "kind") == "google") {
    return "google:" + digest(member(session, "subject").get<std::string>()).substr(0, 16);
  }
  return "demo-operator";
}

struct AdminService::Impl {
  AdminConfig config;
  AppOptions options;
  std::filesystem::path admin_root;  // resources/mirvo_admin
  std::string origin;                 // base_url without trailing slash
  std::string base_host;
  bool google_ready = false;
  std::unique_ptr<localization::Localization> l10n;
  std::unique_ptr<Store> store;
  std::unique_ptr<OidcClient> oidc;
  // Declared after store and oidc, so it is destroyed before them; its handlers refer to both.
  web::App app{"MIRVO ADMIN"};

  std::string cookie_name;
  std::string demo_digest;
  double demo_deadline = 0;  // steady seconds
  crypto::Bytes handshake_key;
  // Guards demo_used and failures, which demo_login changes while the service runs. The other
  // fields are filled by create_app before the app is handed out.
  std::mutex auth_mutex;
  bool demo_used = false;
  std::deque<double> failures;  // steady seconds of refused demo codes

  // Whole seconds, rounded down, for stored expiry times and token checks. The demo limits use
  // steady() instead, so that setting the system clock does not shift them.
  std::int64_t now() const { return static_cast<std::int64_t>(std::floor(options.clock->wall_seconds())); }
  double steady() const { return options.clock->steady_seconds(); }

  // Audits the refusal in a transaction of its own, then throws it.
  [[noreturn]] void refuse(int status, std::string_view action = "access.denied",
                           std::string_view who = "anonymous", std::string_view details = {},
                           const char* text = kNeedAdmin, HeaderList headers = {}) const {
    store->log(who, action, "", details);
    throw Refusal(status, text, std::move(headers));
  }

  // Returns the live session's row or throws a refusal: 401 when there is no such session, 403
  // when there is one but its holder is not admitted.
  Json read_gate(web::Request& request) const;
  void write_gate(web::Request& request) const;
  bool principal_allowed(std::string_view subject) const;
  web::Response issue_session(const web::Request& request, const std::string& subject, const std::string& kind) const;
  web::Cookie session_cookie(std::string value, std::int64_t max_age) const;
  std::string clear_handshake_line() const;
  void install_pipeline();
  void install_routes(AdminService& service);
  web::Response demo_login(web::Request& request);
  web::Response google_start(web::Request& request) const;
  web::Response google_callback(web::Request& request) const;
};

Json AdminService::Impl::read_gate(web::Request& request) const {
  // A missing cookie becomes an empty token and takes the same path to 401, since issue_session
  // stores digests of random tokens only.
  const std::string token = request.cookie(cookie_name).value_or("");
  const auto row = store->db([&](db::Connection& c) {
    return c.query_one("SELECT token_hash, subject, kind, csrf, expires_at FROM admin_sessions "
                       "WHERE token_hash = ? AND expires_at > ?",
                       {digest(token), now()});
  });
  if (!row) refuse(401);
  // A provider session is checked against the principals table on every request, so disabling the
  // row there takes effect at once, not at expiry. Demo sessions count only in demonstration mode
  // and from this machine.
  if ((*row)["kind"] == "google") {
    if (!principal_allowed((*row)["subject"].get<std::string>())) refuse(403);
  } else if (!(config.offline_demo && (*row)["kind"] == "demo" && loopback_peer(request))) {
    refuse(403);
  }
  // Handlers and the records routes read the actor, the CSRF token and the token hash from here.
  request.state[std::string(kSessionState)] = *row;
  return *row;
}

void AdminService::Impl::write_gate(web::Request& request) const {
  const Json session = read_gate(request);
  // Exact comparison with scheme, host and port. Browsers send Origin without a trailing slash,
  // which is why create_app strips it from base_url. A request without the header is refused too.
  if (request.header("Origin").value_or("") != origin) {
    refuse(403, "access.denied", "session", "origin", kBadOrigin);
  }
  // The expected value belongs to the session row; a page obtains it from /api/admin/session and
  // sends it back in this header.
  const std::string sent = request.header("x-csrf-token").value_or("");
  if (!crypto::constant_time_equal(sent, session["csrf"].get<std::string>())) {
    refuse(403, "csrf.denied", "session", {}, kBadToken);
  }
}

// Two conditions must hold together: the subject is the configured one, and its stored row is
// enabled, has the role admin and carries the configured email. A row alone admits nobody, and
// neither does the configuration alone.
bool AdminService::Impl::principal_allowed(std::string_view subject) const {
  if (!google_ready || subject != config.google_sub) return false;
  const auto row = store->db([&](db::Connection& c) {
    return c.query_one("SELECT email, role, enabled FROM principals WHERE subject = ?", {subject});
  });
  return row && (*row)["enabled"] == 1 && (*row)["role"] == "admin" && (*row)["email"] == config.allowed_email;
}

web::Cookie AdminService::Impl::session_cookie(std::string value, std::int64_t max_age) const {
  web::Cookie cookie;
  cookie.name = cookie_name;
  cookie.value = std::move(value);
  cookie.max_age = max_age;
  cookie.secure = !config.offline_demo;
  cookie.same_site = "Strict";
  return cookie;
}

// Lets a throwaway response format the cookie, because refusals carry plain header lines. Name,
// Secure and SameSite repeat what google_start sets; the age of 0 makes the browser drop the
// cookie.
std::string AdminService::Impl::clear_handshake_line() const {
  web::Response carrier;
  web::Cookie cookie{std::string(kHandshakeCookie), "", 0};
  cookie.secure = !config.offline_demo;
  cookie.same_site = "Lax";
  carrier.set_cookie(cookie);
  return *carrier.header("Set-Cookie");
}

// Only digest(token) is stored; the token itself goes to the browser alone. Expired rows are
// removed on the way, and so is the session this browser held before, so signing in again replaces
// it. The deletions, the new row and its audit entry share one transaction.
web::Response AdminService::Impl::issue_session(const web::Request& request, const std::string& subject,
                                                const std::string& kind) const {
  const std::string token = random_text(40);
  const std::int64_t issued = now();
  const Json session{{"kind", kind}, {"subject", subject}};
  store->db([&](db::Connection& c) {
    c.exec("DELETE FROM admin_sessions WHERE expires_at <= ?", {issued});
    if (auto previous = request.cookie(cookie_name)) {
      c.exec("DELETE FROM admin_sessions WHERE token_hash = ?", {digest(*previous)});
    }
    c.exec("INSERT INTO admin_sessions (token_hash, subject, kind, csrf, expires_at) VALUES (?, ?, ?, ?, ?)",
           {digest(token), subject, kind, random_text(32), issued + kSessionLifetime});
    Store::audit(c, actor(session), "auth.login");
  });
  // 303 makes the browser continue with a GET of /admin, also after the POST of the demo form.
  web::Response response = web::Response::bytes("", "text/plain; charset=utf-8", 303);
  response.set_header("Location", "/admin");
  response.set_cookie(session_cookie(token, kSessionLifetime));
  return response;
}

web::Response AdminService::Impl::demo_login(web::Request& request) {
  if (request.header("Origin").value_or("") != origin) {
    refuse(403, "demo.login.denied", "anonymous", "origin", kBadOrigin);
  }
  if (!config.offline_demo) throw Refusal(404);
  {
    // Held across the check and the setting of demo_used, so that two simultaneous requests with
    // the right code cannot both get in.
    std::lock_guard lock(auth_mutex);
    const double at = steady();
    while (!failures.empty() && failures.front() < at - kFailureWindow) failures.pop_front();
    // Five failures within 60 seconds close the login. With failures at 10, 11, 12, 13 and 14, a
    // try at 69 gets 429; at 71 the first has dropped out, four remain and the code is compared
    // again. Attempts refused here are not added, so repeating them does not prolong the wait.
    if (failures.size() >= kFailureLimit) {
      refuse(429, "demo.login.denied", "anonymous", "locked", "試行回数が多いため、1分後に再試行してください");
    }
    const bool matches = crypto::constant_time_equal(digest(request.json["code"].get<std::string>()), demo_digest);
    // A used code, a late one and a wrong one get the same answer, and each counts as a failure.
    if (demo_used || at > demo_deadline || !matches) {
      failures.push_back(at);
      refuse(401, "demo.login.denied");
    }
    demo_used = true;
  }
  return issue_session(request, "local-demo", "demo");
}

web::Response AdminService::Impl::google_start(web::Request&) const {
  if (!google_ready) throw Refusal(503, "本人認証用の共通サーバー設定が未整備です");
  // In field order: state, nonce, verifier and expiry. The verifier's 48 bytes give 64 characters,
  // within the 43 to 128 that PKCE permits.
  const Handshake handshake{random_text(32), random_text(32), random_text(48), now() + kHandshakeLifetime};
  web::Response response = web::Response::bytes("", "text/plain; charset=utf-8", 302);
  // Building the address makes a discovery request; if that fails, OidcError leaves this handler
  // and no cookie is set.
  response.set_header("Location", oidc->authorization_url(handshake));
  web::Cookie cookie{std::string(kHandshakeCookie), seal_handshake(handshake, handshake_key), kHandshakeLifetime};
  cookie.secure = !config.offline_demo;
  // The provider sends the browser back by a navigation from another site. A Strict cookie would
  // be withheld there, and the callback would find no handshake.
  cookie.same_site = "Lax";
  response.set_cookie(cookie);
  return response;
}

web::Response AdminService::Impl::google_callback(web::Request& request) const {
  // Passed along with each refusal below and added to the successful answer, so the browser drops
  // the handshake cookie after one callback whatever the result.
  const HeaderList cleared{{"Set-Cookie", clear_handshake_line()}};
  if (!google_ready) refuse(503, "auth.rejected", "anonymous", "not configured", "本人認証が未設定です", cleared);
  const std::int64_t at = now();
  // Always throws, through refuse. The code after each check relies on that, for instance when it
  // dereferences handshake or reads a claim as a string.
  const auto reject = [&](std::string_view why) { refuse(403, "auth.rejected", "anonymous", why, kNeedAdmin, cleared); };

  const auto handshake = open_handshake(request.cookie(kHandshakeCookie).value_or(""), handshake_key, at);
  if (!handshake) reject("handshake missing or invalid");
  const std::string state = request.query("state").value_or("");
  // Ties the callback to the browser that started the sign-in: the state in the query must equal
  // the one sealed in its cookie. This comes before the code is spent at the provider.
  if (!crypto::constant_time_equal(state, handshake->state)) reject("state does not match");
  const std::string code = request.query("code").value_or("");
  if (code.empty()) reject("no code");
  Json claims;
  try {
    claims = oidc->redeem(code, *handshake, at);
  } catch (const OidcError& e) {
    reject(e.what());
  }

  if (member(claims, "iss") != config.issuer) reject("issuer");
  // The claim must be the JSON boolean true; the string "true" is refused.
  if (member(claims, "email_verified") != true || !member(claims, "email_verified").is_boolean()) reject("email not verified");
  const Json& email = member(claims, "email");
  if (!email.is_string() || text::casefold(email.get<std::string>()) != text::casefold(config.allowed_email)) reject("email not allowed");
  const Json& auth_time = member(claims, "auth_time");
  // Both ends are inclusive: with at = 1000, values from 700 to 1060 pass. A missing auth_time is
  // refused.
  if (!auth_time.is_number_integer() || auth_time.get<std::int64_t>() < at - kAuthTimePast ||
      auth_time.get<std::int64_t>() > at + kAuthTimeFuture) {
    reject("auth_time outside the window");
  }
  const std::string subject = member(claims, "sub").get<std::string>();
  if (!principal_allowed(subject)) reject("principal not allowed");

  web::Response response = issue_session(request, subject, "google");
  // Added as a second Set-Cookie line beside the session cookie that issue_session has set.
  response.add_header("Set-Cookie", cleared.front().second);
  return response;
}

void AdminService::Impl::install_pipeline() {
  // Outermost: in demonstration mode only this machine may talk to the service at all.
  app.wrap([this](web::Request& request, const web::Next& next) {
    if (config.offline_demo && !loopback_peer(request)) return web::Response::json(detail(kDemoOnly), 403);
    return next(request);
  });
  // Every answer that leaves here carries the security headers.
  app.wrap([](web::Request& request, const web::Next& next) {
    web::Response response = next(request);
    response.set_header("Cache-Control", "no-store");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("X-Frame-Options", "DENY");
    response.set_header("Content-Security-Policy", kPolicy);
    return response;
  });
  // A page of another site whose name points here (DNS rebinding) must not reach the service.
  app.wrap([this](web::Request& request, const web::Next& next) {
    const auto header = request.header("Host");
    if (!header || host_name(*header) != base_host) {
      return web::Response::bytes("Invalid host header", "text/plain; charset=utf-8", 400);
    }
    return next(request);
  });
  // Failures that are not refusals are kept in the error log for the operator.
  app.on_failure([this](const web::Request&) {
    // Only the exception's type is recorded, not its message, so request data or secrets in the
    // text do not reach the table.
    const std::string kind = log::current_exception_type();
    try {
      store->db([&](db::Connection& c) {
        c.exec("INSERT INTO errors (source, severity, message, created_at) VALUES (?, ?, ?, ?)",
               {"admin-local", "error", "管理サーバーでエラー: " + kind, timestamp()});
      });
    } catch (...) {
      log::error("mirvo_admin.server", "error log write failed: " + log::current_exception_type());
    }
    return web::Response::json(detail(kFailed), 500);
  });
}

// The handlers keep this, the service and the store by reference, so the service must live as long
// as its app is used, and the store has to exist before this call.
void AdminService::Impl::install_routes(AdminService& service) {
  const web::Guard read = [&service](web::Request& r) { service.require_admin(r); };
  const web::Guard write = [&service](web::Request& r) { service.require_write(r); };
  const auto ui = admin_root / "ui";

  app.get("/admin/login", [this, ui](web::Request&) { return l10n->page(ui / "login.html"); });
  app.get("/admin/auth/status", [this](web::Request&) {
    return web::Response::json(Json{{"google_available", google_ready}, {"offline_demo", config.offline_demo},
                                    {"data_mode", "demo"}, {"shared_backend_connected", false}});
  });
  app.post("/admin/auth/demo", [this](web::Request& r) { return demo_login(r); },
           {.body = web::Schema{web::text_field("code").require().length(1, 256)}});
  app.get("/admin/auth/google", [this](web::Request& r) { return google_start(r); });
  app.get("/admin/auth/callback", [this](web::Request& r) { return google_callback(r); });
  app.get("/admin", [this, ui](web::Request& r) {
    store->log(actor(r.state[std::string(kSessionState)]), "page.view", "admin");
    return l10n->page(ui / "admin.html");
  }, {.guard = read});
  // Pages call this first to learn the csrf value their writes must send. identity_verified is
  // true only for provider sessions.
  app.get("/api/admin/session", [](web::Request& r) {
    const Json& session = r.state[std::string(kSessionState)];
    const bool google = session["kind"] == "google";
    return web::Response::json(Json{{"csrf", session["csrf"]},
                                    {"identity_verified", google},
                                    {"data_mode", "demo"},
                                    {"shared_backend_connected", false},
                                    {"identity_label", google ? "Google本人認証済み" : "ローカルデモ閲覧・本人未認証"}});
  }, {.guard = read});
  // Sits behind the write gate, so another site cannot sign the operator out. Deleting the row
  // ends the session even if the browser keeps its cookie.
  app.post("/api/admin/logout", [this](web::Request& r) {
    const Json& session = r.state[std::string(kSessionState)];
    store->db([&](db::Connection& c) {
      c.exec("DELETE FROM admin_sessions WHERE token_hash = ?", {session["token_hash"].get<std::string>()});
      Store::audit(c, actor(session), "auth.logout");
    });
    web::Response response = web::Response::json(Json{{"ok", true}});
    response.set_cookie(session_cookie("", 0));
    return response;
  }, {.guard = write});
  app.mount_static("/admin/assets", admin_root / "assets");
  register_records_routes(app, *store, read, write);
}

AdminService::AdminService() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the class, because deleting Impl needs its complete type.
AdminService::~AdminService() = default;
web::App& AdminService::app() { return impl_->app; }
const Store& AdminService::store() const { return *impl_->store; }
const AdminConfig& AdminService::config() const { return impl_->config; }
void AdminService::require_admin(web::Request& request) const { impl_->read_gate(request); }
void AdminService::require_write(web::Request& request) const { impl_->write_gate(request); }
bool AdminService::principal_allowed(std::string_view subject) const { return impl_->principal_allowed(subject); }

// Configuration errors throw before the database is opened. After that the order matters: config
// and options come first because the store path, clock and resources are read from them, and the
// pipeline and routes come last because they use the finished fields.
std::unique_ptr<AdminService> create_app(AdminConfig config, AppOptions options) {
  const auto base = parse_url(config.base_url);
  // Demonstration mode starts only with a loopback base_url and a code of at least 32 characters;
  // 31 are refused.
  if (config.offline_demo && (!base || !loopback_host(base->host) || text::length(config.demo_code) < 32)) {
    throw std::runtime_error("Offline demo must use loopback and a random access code");
  }
  if (config.google_ready() && !valid_issuer(config.issuer)) {
    throw std::runtime_error("The OpenID issuer must be an https:// address without credentials, query or fragment");
  }
  std::unique_ptr<AdminService> service(new AdminService());
  AdminService::Impl& s = *service->impl_;
  if (options.resources.empty()) options.resources = resource_root();
  s.config = std::move(config);
  s.options = options;
  s.admin_root = options.resources / "mirvo_admin";
  s.origin = strip_trailing_slashes(s.config.base_url);
  s.base_host = base ? base->host : "";
  s.google_ready = s.config.google_ready();
  s.store = std::make_unique<Store>(s.config.db_path);
  // A demo session belongs to the run that drew its one-time code: a later demo run on the same
  // file starts without any. (Outside demonstration mode the read gate refuses them anyway.)
  if (s.config.offline_demo)
    s.store->db([](db::Connection& c) { c.exec("DELETE FROM admin_sessions WHERE kind = 'demo'"); });
  s.l10n = std::make_unique<localization::Localization>(options.resources);
  s.l10n->install(s.app);

  if (s.google_ready) {
    s.oidc = std::make_unique<OidcClient>(OidcSettings{s.config.issuer, s.config.google_client_id,
                                                       s.config.google_client_secret,
                                                       s.origin + "/admin/auth/callback", s.config.ca_file});
    // A row that already exists is left as it is, so a principal disabled in the table stays
    // disabled after a restart.
    s.store->db([&](db::Connection& c) {
      c.exec("INSERT OR IGNORE INTO principals (subject, email, role, enabled) VALUES (?, ?, 'admin', 1)",
             {s.config.google_sub, s.config.allowed_email});
    });
  }
  // Browsers accept a "__Host-" cookie only with Secure, which session_cookie leaves off in
  // demonstration mode; hence the plain name there.
  s.cookie_name = s.config.offline_demo ? "mirvo_admin_demo" : "__Host-mirvo_admin";
  s.demo_digest = digest(s.config.demo_code);
  s.demo_deadline = s.steady() + kDemoWindow;
  // Without a configured secret the key is drawn anew at each start, so a sign-in that was pending
  // across a restart fails at the callback and has to be started again.
  s.handshake_key = s.config.session_secret.empty()
                        ? [] { const auto t = random_text(48); return crypto::Bytes(t.begin(), t.end()); }()
                        : crypto::Bytes(s.config.session_secret.begin(), s.config.session_secret.end());
  s.install_pipeline();
  s.install_routes(*service);
  return service;
}

}  // namespace fragtide::mirvo_admin
