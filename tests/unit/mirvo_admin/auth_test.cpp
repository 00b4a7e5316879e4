/*
 * Checks how the admin application opens and closes access: which configurations may start, how
 * the one-time demo code is spent, throttled and expired, and when a session stops working. Tests
 * start a service through the fixture, send requests in a deliberate order and read the status,
 * the message and the newest audit row. Much rests on what earlier calls left behind, such as a
 * spent code, a cookie in the jar or a moved clock, so steps within a test cannot be reordered
 * freely. Where several checks could refuse a request, the expected status or message shows which
 * of them answered.
 */
#include <thread>

#include "admin_fixture.hpp"

namespace fragtide::mirvo_admin::test {
namespace {

// Accompanies both a 401 without a session and a 403 for a session that is refused, so tests
// compare the status as well.
constexpr const char* kNeedAdmin = "運営者の本人認証と権限確認が必要です";

// Compares whole values, so a missing header fails too, and a change to the content policy has to
// be repeated here.
void expect_security_headers(const web::Response& r) {
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

using AdminAuth = AdminFixture;

TEST_F(AdminAuth, DemoConfigurationMustBeLoopbackWithALongCode) {
  // Each case starts from a working demo configuration and changes one setting, so the exception
  // can be put down to that setting.
  auto remote = demo_config();
  remote.base_url = "http://admin.example.test";
  EXPECT_THROW(create_app(remote), std::runtime_error);
  auto short_code = demo_config();
  short_code.demo_code = std::string(31, 'x');
  EXPECT_THROW(create_app(short_code), std::runtime_error);
  auto ipv6 = demo_config();
  // The bracketed IPv6 loopback address is accepted as well as 127.0.0.1.
  ipv6.base_url = "http://[::1]:8800";
  EXPECT_NO_THROW(create_app(ipv6));
}

TEST_F(AdminAuth, GoogleReadinessNeedsABareHttpsOriginAndEverySetting) {
  AdminConfig ready;
  ready.base_url = "https://admin.example.test";
  ready.session_secret = std::string(32, 's');
  ready.google_client_id = "id";
  ready.google_client_secret = "secret";
  ready.google_sub = "sub";
  ready.allowed_email = "ops@example.test";
  EXPECT_TRUE(ready.google_ready());
  // Changes a copy, so the cases do not affect each other and each false result has a single
  // cause.
  const auto with = [&](auto change) { AdminConfig c = ready; change(c); return c.google_ready(); };
  EXPECT_FALSE(with([](AdminConfig& c) { c.base_url = "https://admin.example.test/admin"; }));
  EXPECT_FALSE(with([](AdminConfig& c) { c.base_url = "http://admin.example.test"; }));
  EXPECT_FALSE(with([](AdminConfig& c) { c.base_url = "https://u:p@admin.example.test"; }));
  EXPECT_FALSE(with([](AdminConfig& c) { c.base_url = "https://admin.example.test/?q"; }));
  // One character below the 32 accepted above, which pins the minimum length of the secret.
  EXPECT_FALSE(with([](AdminConfig& c) { c.session_secret = std::string(31, 's'); }));
  EXPECT_FALSE(with([](AdminConfig& c) { c.allowed_email.clear(); }));
  EXPECT_FALSE(with([](AdminConfig& c) { c.offline_demo = true; }));
  // A lone trailing slash still counts as a bare origin, whereas the /admin path above does not.
  EXPECT_TRUE(with([](AdminConfig& c) { c.base_url = "https://admin.example.test/"; }));
}

TEST_F(AdminAuth, OnlyAnHttpsIssuerIsAccepted) {
  const auto from_issuer = [](std::optional<std::string> issuer) {
    // Stands in for the environment: just the issuer variable can have a value, and every other
    // name reads as unset.
    return from_env("admin.sqlite3", [issuer](const std::string& name) -> std::optional<std::string> {
      return name == "MIRVO_ADMIN_OIDC_ISSUER" ? issuer : std::nullopt;
    });
  };
  EXPECT_EQ(from_issuer(std::nullopt).issuer, kGoogleIssuer);
  // An empty variable means the same as an unset one: the default issuer applies.
  EXPECT_EQ(from_issuer("").issuer, kGoogleIssuer);
  // The trailing slash goes but the path stays. The next case shows that the scheme is matched
  // without regard to case and kept as written.
  EXPECT_EQ(from_issuer("https://id.example.test/tenant/").issuer, "https://id.example.test/tenant");
  EXPECT_EQ(from_issuer("HTTPS://id.example.test:8443").issuer, "HTTPS://id.example.test:8443");
  for (const char* bad : {"http://id.example.test", "http://127.0.0.1:9000", "id.example.test", "https://",
                          "https://op:pw@id.example.test", "https://id.example.test/?tenant=1",
                          "https://id.example.test/#x", "ftp://id.example.test"}) {
    // A try block rather than EXPECT_THROW, because the message must also name the variable to
    // correct. An exception of another type escapes and fails the test.
    try {
      from_issuer(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const host::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find("MIRVO_ADMIN_OIDC_ISSUER"), std::string::npos) << bad;
    }
  }

  // A configuration built directly is held to the same rule once Google sign-in is set up.
  AdminConfig google = plain_config();
  google.base_url = "https://admin.example.test";
  google.session_secret = std::string(32, 's');
  google.google_client_id = "id";
  google.google_client_secret = "secret";
  google.google_sub = "sub";
  google.allowed_email = "ops@example.test";
  google.issuer = "http://id.example.test";
  // google_ready() does not look at the issuer's scheme, so the exception below comes from
  // create_app's own check.
  ASSERT_TRUE(google.google_ready());
  EXPECT_THROW(create_app(google), std::runtime_error);
}

TEST_F(AdminAuth, NeitherDemoNorGoogleLeavesEverySignInClosed) {
  start(plain_config());
  EXPECT_EQ(json(get("/admin/auth/status")),
            (Json{{"google_available", false}, {"offline_demo", false}, {"data_mode", "demo"},
                  {"shared_backend_connected", false}}));
  // With demo mode off the route answers 404, even for the code that a demo run would accept.
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}}).status, 404);
  auto google = get("/admin/auth/google");
  EXPECT_EQ(google.status, 503);
  EXPECT_EQ(detail(google), "本人認証用の共通サーバー設定が未整備です");
  EXPECT_EQ(detail(get("/admin/auth/callback?code=x&state=y")), "本人認証が未設定です");
  auto page = get("/admin");
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(detail(page), kNeedAdmin);
  expect_security_headers(page);
  // The newest row belongs to the refused /admin request, the last one sent.
  EXPECT_EQ(last_audit()["actor"], "anonymous");
  EXPECT_EQ(last_audit()["action"], "access.denied");
}

TEST_F(AdminAuth, DemoCodeWorksOnceThenCountsAsAFailure) {
  start(demo_config());
  auto r = call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}});
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.header("Location"), "/admin");
  const std::string cookie = *r.header("Set-Cookie");
  EXPECT_EQ(cookie.find("mirvo_admin_demo="), 0u);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=strict"), std::string::npos);
  // 1800 seconds is the thirty-minute session life that the expiry test below steps through.
  EXPECT_NE(cookie.find("Max-Age=1800"), std::string::npos);
  // The demo runs over plain http on loopback, and its cookie carries no Secure attribute.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  expect_security_headers(r);
  EXPECT_EQ(last_audit()["action"], "auth.login");
  EXPECT_EQ(last_audit()["actor"], "demo-operator");

  auto page = get("/admin");
  EXPECT_EQ(page.status, 200);
  expect_security_headers(page);
  EXPECT_NE(page.body.find("admin.js"), std::string::npos);
  EXPECT_EQ(last_audit()["action"], "page.view");
  EXPECT_EQ(last_audit()["target"], "admin");
  const auto session = json(get("/api/admin/session"));
  EXPECT_EQ(session["identity_label"], "ローカルデモ閲覧・本人未認証");
  EXPECT_EQ(session["identity_verified"], false);

  // The jar still holds a valid session here, yet the spent code is refused: being signed in does
  // not help.
  auto again = call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(last_audit()["action"], "demo.login.denied");
}

TEST_F(AdminAuth, ADemoSessionEndsWithTheRunThatIssuedIt) {
  start(demo_config());
  demo_sign_in();
  ASSERT_EQ(get("/admin").status, 200);
  // A later demo run on the same store, the browser still holding the cookie.
  service_.reset();
  start(demo_config());
  // The clock has not moved since sign-in, so this refusal cannot come from expiry.
  EXPECT_EQ(get("/admin").status, 401);
  EXPECT_EQ(get("/api/admin/session").status, 401);
  // The old session row is gone from the store, not merely ignored.
  EXPECT_EQ(service_->store().db([](db::Connection& c) { return c.query("SELECT * FROM admin_sessions"); }).size(), 0u);
}

TEST_F(AdminAuth, FiveRefusalsLockEveryAttemptForAMinute) {
  start(demo_config());
  // The failures fall at 0, 5, 10, 15 and 20 seconds, and the clock stands at 25 when the correct
  // code is tried.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", "wrong"}}}).status, 401);
    clock_.advance(5);
  }
  auto locked = call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(detail(locked), "試行回数が多いため、1分後に再試行してください");
  clock_.advance(36);  // the oldest failure is now 61 seconds old
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}}).status, 303);
  // Five wrong codes plus the locked attempt. That attempt is audited but does not prolong the
  // lock: at 61 seconds the failures at 5, 10, 15 and 20 remain, and a fifth at 25 would have kept
  // sign-in closed.
  EXPECT_EQ(audit_count("demo.login.denied"), 6u);
}

TEST_F(AdminAuth, TwoSimultaneousCorrectCodesYieldOneSession) {
  start(demo_config());
  // Straight to the application: the fixture's cookie jar is for one thread.
  const auto submit = [this] {
    web::Request r;
    r.method = "POST";
    r.target = r.path = "/admin/auth/demo";
    r.peer = "127.0.0.1";
    // Written out by hand because call() is bypassed; without a matching Host and Origin both
    // requests would be refused before the code is compared.
    r.headers = {{"Host", "127.0.0.1:8800"}, {"Origin", origin_}, {"Content-Type", "application/json"}};
    r.body = Json{{"code", kDemoCode}}.dump();
    return service_->app().handle(r).status;
  };
  // Each thread writes its own element and the test reads them after both joins, so no lock is
  // needed.
  int statuses[2] = {0, 0};
  std::thread first([&] { statuses[0] = submit(); });
  std::thread second([&] { statuses[1] = submit(); });
  first.join();
  second.join();
  // The sum accepts either thread as the winner: one gets 303 and the other 401.
  EXPECT_EQ(statuses[0] + statuses[1], 303 + 401);
  EXPECT_EQ(audit_count("auth.login"), 1u);
}

TEST_F(AdminAuth, DemoCodeExpiresAfterTenMinutes) {
  start(demo_config());
  // One second past the 600 that the code lives. No failures came before, so the answer is 401 and
  // not the 429 of the lock.
  clock_.advance(601);
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}}).status, 401);
}

TEST_F(AdminAuth, DemoSignInBodyIsValidatedBeforeItsOrigin) {
  start(demo_config());
  const std::string long_code(257, 'x');
  // An empty code, one of 257 characters, a number and a missing key. All are sent without an
  // Origin, so a 422 instead of a 403 shows that the body is checked first.
  for (const Json& body : {Json{{"code", ""}}, Json{{"code", long_code}}, Json{{"code", 5}}, Json::object()}) {
    EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = body, .with_origin = false}).status, 422)
        << body;
  }
  auto foreign = call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}},
                       .headers = {{"Origin", "http://evil.example"}}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(detail(foreign), "送信元を確認できません");
  // A refused origin does not spend the code.
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}}).status, 303);
}

TEST_F(AdminAuth, LoopbackGuardAnswersBeforeAnythingElseAndWithoutHeaders) {
  start(demo_config());
  auto r = call({.path = "/admin/auth/status", .peer = "192.0.2.7"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), "ローカルのデモ専用です");
  // The absence of this header shows that the guard answers outside the step that adds the
  // security headers.
  EXPECT_FALSE(r.header("X-Frame-Options"));
  // Even a correct code from elsewhere is never looked at.
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}, .peer = "10.1.1.1"})
                .status,
            403);
  // The IPv6 loopback peer is let in although the Host header names the IPv4 address.
  EXPECT_EQ(call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}, .peer = "::1"})
                .status,
            303);
}

TEST_F(AdminAuth, HostMustBeTheBaseUrlHostOnAnyPort) {
  start(demo_config());
  struct Case {
    std::string host;
    int status;
  };
  // The port is ignored but the name is compared as text, so localhost is refused although it
  // usually means the same machine. The empty host makes call() leave the header out.
  for (const Case& c : {Case{"127.0.0.1:8800", 200}, Case{"127.0.0.1:9", 200}, Case{"127.0.0.1", 200},
                        Case{"localhost:8800", 400}, Case{"evil.example:8800", 400}, Case{"", 400}}) {
    auto r = call({.path = "/admin/auth/status", .headers = {{"Host", c.host}}});
    EXPECT_EQ(r.status, c.status) << c.host;
    if (c.status == 400) {
      // This answer is plain text rather than JSON, so detail() cannot be used on it.
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      expect_security_headers(r);
    }
  }
}

TEST_F(AdminAuth, SessionCookieTamperingAndExpiryAreRefused) {
  start(demo_config());
  demo_sign_in();
  const std::string token = jar_[session_cookie_];
  // Swaps the last character for one that is certain to differ: A becomes B, and anything else
  // becomes A.
  jar_[session_cookie_] = token.substr(0, token.size() - 1) + (token.back() == 'A' ? "B" : "A");
  EXPECT_EQ(get("/api/admin/session").status, 401);
  jar_[session_cookie_] = token;
  // The altered token did not cost the real session anything.
  EXPECT_EQ(get("/api/admin/session").status, 200);
  clock_.advance(1800);  // expires_at == now
  EXPECT_EQ(get("/api/admin/session").status, 401);
}

TEST_F(AdminAuth, DemoSessionIsRefusedOutsideDemoMode) {
  start(demo_config());
  demo_sign_in();
  const std::string token = jar_[session_cookie_];
  service_.reset();
  start(plain_config());  // same store, demonstration mode off
  // The other mode reads a different cookie name. Putting the demo token under that name makes the
  // server find the session and refuse it with 403, instead of answering 401 for a missing cookie.
  jar_["__Host-mirvo_admin"] = token;
  session_cookie_ = "__Host-mirvo_admin";
  auto r = get("/api/admin/session");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(detail(r), kNeedAdmin);
}

TEST_F(AdminAuth, LogoutNeedsTheExactOriginAndTheToken) {
  start(demo_config());
  demo_sign_in();
  auto no_origin = call({.method = "POST", .path = "/api/admin/logout", .with_origin = false});
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(detail(no_origin), "送信元を確認できません");
  // Only the port differs from the base URL. Unlike the Host check, the Origin check counts it.
  auto other_port = call({.method = "POST", .path = "/api/admin/logout", .headers = {{"Origin", "http://127.0.0.1:8801"}}});
  EXPECT_EQ(detail(other_port), "送信元を確認できません");
  auto bad_token = call({.method = "POST", .path = "/api/admin/logout", .headers = {{"x-csrf-token", "nope"}}});
  EXPECT_EQ(bad_token.status, 403);
  EXPECT_EQ(detail(bad_token), "操作トークンが無効です");
  EXPECT_EQ(last_audit()["actor"], "session");
  EXPECT_EQ(last_audit()["action"], "csrf.denied");
  // The empty value makes call() drop the header, so this covers an absent token, where the case
  // above covers a wrong one.
  auto missing_token = call({.method = "POST", .path = "/api/admin/logout", .headers = {{"x-csrf-token", ""}}});
  EXPECT_EQ(detail(missing_token), "操作トークンが無効です");

  // Succeeds after four refusals, so none of them ended the session.
  auto out = call({.method = "POST", .path = "/api/admin/logout"});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(json(out)["ok"], true);
  EXPECT_EQ(last_audit()["action"], "auth.logout");
  // The response expired the cookie with Max-Age=0, which made call() erase it from the jar.
  EXPECT_FALSE(jar_.count(session_cookie_));
  EXPECT_EQ(get("/api/admin/session").status, 401);
}

TEST_F(AdminAuth, UnexpectedFailuresAreLoggedAnd500WithHeaders) {
  start(demo_config());
  demo_sign_in();
  // A user row whose rules are not JSON makes the details route fail unexpectedly.
  service_->store().db([](db::Connection& c) { c.exec("UPDATE demo_users SET rules = '{' WHERE id = 2"); });
  auto r = get("/api/admin/users/2");
  EXPECT_EQ(r.status, 500);
  // The caller gets a general message; the failure itself is recorded in the errors table read
  // below.
  EXPECT_EQ(detail(r), "管理処理に失敗しました。エラーログを確認してください。");
  expect_security_headers(r);
  const auto row = service_->store().rows("errors").at(0);
  EXPECT_EQ(row["source"], "admin-local");
  EXPECT_EQ(row["severity"], "error");
  // rfind from position 0 is a prefix test, which leaves the rest of the message free to vary.
  EXPECT_EQ(row["message"].get<std::string>().rfind("管理サーバーでエラー: ", 0), 0u);
}

}  // namespace
}  // namespace fragtide::mirvo_admin::test
