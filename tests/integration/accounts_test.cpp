/*
 * Drives the account routes over HTTP against a service built by the shared fixture: registration,
 * login, logout, and the origin check in front of them. Each test sends JSON through
 * cookie-keeping clients and compares status, message and field. Where the answer is not enough,
 * the test reads or changes the database directly through `service_`. State builds up within a
 * test, so the order of requests matters: rows from earlier registrations decide later conflicts,
 * counts and ids, and failed logins count against later ones.
 */
#include "service_fixture.hpp"

#include "common/clock.hpp"

namespace fragtide::testing {
namespace {

using Accounts = ServiceFixture;

// The defaults form a body that registration accepts, so a caller spells out just the value under
// test. Nothing is trimmed or lower-cased here; the service receives the text exactly as given.
Json register_body(const std::string& email, const std::string& password = "password123",
                   const std::string& name = "Creator") {
  return Json{{"email", email}, {"password", password}, {"name", name}};
}

TEST_F(Accounts, RegisterStoresTrimmedLowerCaseAddressAndSetsCookie) {
  auto c = client();
  auto r = c.post("/api/auth/register", register_body("  Mixed.Case@Example.COM ", "password123",
                                                       "  ストリーマー  "));
  // A hard stop, because the query below dereferences its row without checking that one exists.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"ok", true}}));
  auto cookie = r.header("Set-Cookie").value_or("");
  EXPECT_NE(cookie.find("ft_session="), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  // 1209600 seconds are 14 days (14 * 86400).
  EXPECT_NE(cookie.find("Max-Age=1209600"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(c.cookie("ft_session")->size(), 48u);

  auto row = service_->database().unit([](db::Connection& db) {
    return *db.query_one("SELECT email, name, overlay_key, rules FROM users");
  });
  EXPECT_EQ(row["email"], "mixed.case@example.com");
  EXPECT_EQ(row["name"], "ストリーマー");
  EXPECT_EQ(row["overlay_key"].get<std::string>().size(), 40u);
  EXPECT_NE(row["rules"].get<std::string>().find("指定ギフト"), std::string::npos);

  // The first creator owns the receiver selection; the second one leaves it alone.
  auto other = client();
  ASSERT_EQ(other.post("/api/auth/register", register_body("second@example.com")).status, 200);
  auto selection = service_->database().unit([](db::Connection& db) {
    return db.query("SELECT user_id, enabled, generation FROM receiver_settings");
  });
  // Stops before `selection[0]` would index an empty result. A count of one also shows that the
  // second registration added no row of its own.
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(selection[0], (Json{{"user_id", 1}, {"enabled", 1}, {"generation", 1}}));

  // Login with another mix of capitals and spaces reaches the same account.
  auto again = client();
  auto login = again.post("/api/auth/login",
                          Json{{"email", " MIXED.case@example.com"}, {"password", "password123"}});
  EXPECT_EQ(login.status, 200) << login.body;
}

TEST_F(Accounts, RegistrationRefusals) {
  ASSERT_EQ(client().post("/api/auth/register", register_body("taken@example.com")).status, 200);
  // 174 letters plus the six characters of "@ex.jp" make exactly 180, the longest address
  // accepted. The first case below appends one "x" to reach 181 and is refused.
  const std::string local(180 - 6, 'a');
  // Each refusal that concerns one field names it, so that the login page marks that field.
  struct Case {
    Json body;
    int status;
    std::string detail;
    std::string field;  // empty: the answer has no field member
  };
  // Each body breaks one rule and is otherwise acceptable, so the expected answer does not depend
  // on the order of the checks. The last two fail on the shape of the body, a numeric password and
  // a missing address, and so get 422 rather than 400.
  const Case cases[] = {
      {register_body(local + "@ex.jp" + "x"), 400, "正しいメールアドレスを入力してください", "email"},
      {register_body("no-at-sign"), 400, "正しいメールアドレスを入力してください", "email"},
      // The placeholder domain of cloud-linked profiles, in any case.
      {register_body("someone@cloud-account.invalid"), 400, "正しいメールアドレスを入力してください", "email"},
      {register_body(" cloud:0e9b6d1c-7a57-4a4e-9a43-1f5b2f0d9c11@Cloud-Account.INVALID"), 400,
       "正しいメールアドレスを入力してください", "email"},
      {register_body("a@b.c", "password123", "A"), 400, "表示名は2〜45文字で入力してください", "name"},
      {register_body("a@b.c", "password123", std::string(46, 'n')), 400,
       "表示名は2〜45文字で入力してください", "name"},
      {register_body("a@b.c", "1234567"), 400, "パスワードは8文字以上128文字以下にしてください",
       "password"},
      {register_body("a@b.c", std::string(129, 'p')), 400,
       "パスワードは8文字以上128文字以下にしてください", "password"},
      {register_body("TAKEN@example.com", "otherpassword"), 409, "このメールアドレスは登録済みです",
       "email"},
      {Json{{"email", "a@b.c"}, {"password", 12345678}}, 422,
       "入力内容の形式・文字数・数値の範囲を確認してください。", ""},
      {Json{{"password", "password123"}}, 422,
       "入力内容の形式・文字数・数値の範囲を確認してください。", ""},
  };
  for (const auto& c : cases) {
    auto r = client().post("/api/auth/register", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    Json expected{{"detail", c.detail}};
    if (!c.field.empty()) expected["field"] = c.field;
    // Comparing the whole object also fails on an unexpected `field` member, which the two 422
    // cases rely on.
    EXPECT_EQ(r.json(), expected) << c.body.dump();
  }
  // Boundaries that pass: 180-character address, 2/45-character names, 8/128-character passwords
  // counted in characters.
  EXPECT_EQ(client().post("/api/auth/register", register_body(local + "@ex.jp")).status, 200);
  // "名前" is two characters but six bytes in UTF-8, and the password is nine characters but 19
  // bytes.
  EXPECT_EQ(client().post("/api/auth/register",
                          register_body("n2@b.c", "パスワード1234", "名前")).status, 200);
  EXPECT_EQ(client().post("/api/auth/register",
                          register_body("n45@b.c", std::string(128, 'p'),
                                        std::string(45, 'n'))).status, 200);

  // The existing account keeps its password.
  EXPECT_EQ(client().post("/api/auth/login",
                          Json{{"email", "taken@example.com"}, {"password", "password123"}}).status,
            200);
  auto users = service_->database().unit(
      [](db::Connection& db) { return db.query("SELECT id FROM users"); });
  // The four are the taken address and the three boundary registrations. A refused case that still
  // left a row would raise the count.
  EXPECT_EQ(users.size(), 4u);
  auto garbage = client().post_raw("/api/auth/register", "{not json");
  EXPECT_EQ(garbage.status, 422);
}

TEST_F(Accounts, LoginThrottleAndSessions) {
  auto owner = signed_in("owner@example.com");
  auto attacker = client();
  const Json wrong{{"email", "owner@example.com"}, {"password", "wrong-password"}};
  // Even rounds use an unknown address, odd rounds a known one with a wrong password. Both must
  // get the same answer, so a caller cannot learn which addresses are registered.
  for (int i = 0; i < 12; ++i) {
    auto r = attacker.post("/api/auth/login", i % 2 ? wrong : Json{{"email", "nobody@example.com"},
                                                                   {"password", "password123"}});
    ASSERT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["detail"], "メールアドレスまたはパスワードが違います");
    EXPECT_FALSE(r.json().contains("field"));
  }
  // The thirteenth attempt has the right password and is still refused, so the limit applies
  // before a correct login can succeed.
  auto blocked = attacker.post("/api/auth/login",
                               Json{{"email", "owner@example.com"}, {"password", "password123"}});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.json()["detail"], "試行回数が多いため、しばらくしてからお試しください");
  EXPECT_FALSE(blocked.json().contains("field")) << "a refusal of the whole sign-in names no field";
  // The test's clients share one network address, the key of the throttle. Without this reset the
  // logins below would be answered 429 too.
  service_->accounts().throttle().clear("127.0.0.1");

  // Two sessions of one creator are independent.
  auto first = client();
  auto second = client();
  const Json right{{"email", "owner@example.com"}, {"password", "password123"}};
  ASSERT_EQ(first.post("/api/auth/login", right).status, 200);
  ASSERT_EQ(second.post("/api/auth/login", right).status, 200);
  auto logout = first.post("/api/auth/logout", Json::object());
  EXPECT_EQ(logout.status, 200);
  // Max-Age=0 tells the client to drop the cookie, which the next check confirms in its jar.
  EXPECT_NE(logout.header("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(first.cookie("ft_session").has_value());

  // A logged-out token and an expired one both read as expired.
  auto stale = client();
  stale.set_cookie("ft_session", "not-a-session");
  auto r = stale.post("/api/auth/logout", Json::object());
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["detail"], "セッションの有効期限が切れました");
  // A client without any cookie is asked to log in, whereas one with an unknown token is told that
  // its session expired.
  EXPECT_EQ(client().post("/api/auth/logout", Json::object()).json()["detail"], "ログインが必要です");

  service_->database().unit([](db::Connection& db) {
    // Without a WHERE clause this ends every session at the current second. The request below may
    // arrive within that same second, so an expiry equal to now must already count as expired.
    db.exec("UPDATE sessions SET expires_at = ?", {unix_seconds()});
  });
  EXPECT_EQ(second.post("/api/auth/logout", Json::object()).json()["detail"],
            "セッションの有効期限が切れました");
}

TEST_F(Accounts, ForeignOriginsAreRefused) {
  auto c = client();
  // "null" is what browsers send for an opaque origin, such as a sandboxed frame. Inside the loop
  // `origin` hides the fixture's `origin()`, which is reachable again after it.
  for (const std::string origin : {"null", "http://127.0.0.1:1", "http://evil.example"}) {
    auto r = c.post("/api/auth/register", register_body("x@example.com"), {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.json()["detail"], "この送信元からは操作できません");
  }
  // Reusing the same address shows that the refused attempts stored nothing; an existing account
  // would give 409.
  auto ok = c.post("/api/auth/register", register_body("x@example.com"), {{"Origin", origin()}});
  EXPECT_EQ(ok.status, 200);
  // The client now holds a valid session cookie, and the foreign origin is refused all the same.
  auto logout = c.post("/api/auth/logout", Json::object(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(logout.status, 403);
}

}  // namespace
}  // namespace fragtide::testing
