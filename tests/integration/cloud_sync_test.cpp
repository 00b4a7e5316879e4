// The cloud account on a running service against the in-process cloud: login and the linked
// profile, the comparison and the three reconciliations, the automatic upload after a save, the
// cloud logout, the order of checks and the limits of the cloud routes, and a service without
// cloud settings.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <set>

#include "cloud/cloud_client.hpp"
#include "cloud/cloud_settings.hpp"
#include "cloud/sync/cloud_integration.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "fakes/fake_cloud.hpp"
#include "integration/service_fixture.hpp"
#include "platform/data_protection.hpp"
#include "service/accounts.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::testing {
namespace {

using fakes::FakeCloud;

constexpr const char* kEmail = "creator@example.com";
constexpr const char* kPassword = "password123";

class CloudSyncTest : public ServiceFixture {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      ::setenv(name, "http://127.0.0.1:9", 1);
    cloud_id = cloud.add_user(kEmail, kPassword, true, "配信者さん");
    ServiceFixture::SetUp();
  }
  void TearDown() override {
    ServiceFixture::TearDown();
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(name);
  }

  std::map<std::string, std::string> cloud_environment() const {
    return {{"FRAGTIDE_SUPABASE_URL", cloud.url()},
            {"FRAGTIDE_SUPABASE_KEY", FakeCloud::kKey},
            {"FRAGTIDE_CLOUD_CA_FILE", cloud.ca_file().string()},
            {"FRAGTIDE_CONNECT_TO", cloud.connect_to()}};
  }
  void configure(service::ServiceOptions& options) override {
    if (!with_cloud) return;
    auto base = options.env;
    auto extra = cloud_environment();
    options.env = [base, extra](const std::string& name) -> std::optional<std::string> {
      if (auto it = extra.find(name); it != extra.end()) return it->second;
      return base(name);
    };
  }

  HeaderList same_origin() const { return {{"Origin", origin()}}; }

  HttpResult cloud_login(TestClient& c, const std::string& email = kEmail, const std::string& password = kPassword) {
    return c.post("/api/cloud/auth/login", Json{{"email", email}, {"password", password}}, same_origin());
  }
  TestClient logged_in() {
    TestClient c = client();
    auto r = cloud_login(c);
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }
  // The linked profile's id and link row.
  Json link() {
    return service_->database().unit([&](db::Connection& c) {
      return c.query_one("SELECT * FROM cloud_links WHERE supabase_id = ?", {cloud_id}).value_or(Json());
    });
  }
  std::int64_t profile() { return link()["user_id"].get<std::int64_t>(); }
  Json row(std::int64_t user_id) {
    return service_->database().unit(
        [&](db::Connection& c) { return *c.query_one("SELECT * FROM users WHERE id = ?", {user_id}); });
  }
  std::int64_t backups(std::int64_t user_id) {
    return service_->database().unit([&](db::Connection& c) {
      return (*c.query_one("SELECT COUNT(*) AS n FROM cloud_backups WHERE user_id = ?", {user_id}))["n"]
          .get<std::int64_t>();
    });
  }
  Json state(TestClient& c) {
    auto r = c.get("/api/cloud/state");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
  HttpResult resolve(TestClient& c, const Json& st, const std::string& choice, const std::string& ticket = "") {
    return c.post("/api/cloud/resolve",
                  Json{{"choice", choice},
                       {"version", st["version"]},
                       {"local_version", st["local_version"]},
                       {"confirmed", true},
                       {"ticket", ticket}},
                  same_origin());
  }
  // Login, then reconcile by uploading: the profile is ready.
  TestClient ready() {
    TestClient c = logged_in();
    auto r = resolve(c, state(c), "upload");
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }
  // Another device of the same account saves a cloud document (any shape).
  std::string other_device_saves(const Json& cloud_document) {
    auto config = cloud::cloud_config_from_environment([env = cloud_environment()](const std::string& n) {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    auto vault = std::make_shared<cloud::TokenVault>(
        other_.path() / "tokens", platform::user_data_protection(other_.path() / "key" / "protection.key"));
    cloud::CloudClient device(*config, vault);
    const std::string key(64, 'a');
    device.store(key, device.login(kEmail, kPassword).second);
    const Json stored = cloud.stored(cloud_id).value_or(Json::object());
    return device.save(key, cloud_id, cloud_document, member(stored, "version"))["version"].get<std::string>();
  }
  Json renamed(const Json& document, const std::string& name) {
    Json d = document;
    d["config"]["name"] = name;
    return d;
  }

  FakeCloud cloud;
  std::string cloud_id;
  bool with_cloud = true;
  TempDir other_;
};

TEST_F(CloudSyncTest, FirstLoginCreatesOneLinkedProfileThatLaterLoginsReuse) {
  TestClient c = client();
  auto r = cloud_login(c);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["next"], "/cloud-setup");
  EXPECT_TRUE(c.cookie("ft_session"));
  const std::int64_t id = profile();
  EXPECT_EQ(row(id)["name"], "配信者さん");
  EXPECT_EQ(link()["email"], kEmail);

  auto me = c.get("/api/me").json();
  EXPECT_EQ(me["auth_mode"], "cloud");
  EXPECT_EQ(me["email"], kEmail) << "the link's address replaces the placeholder";
  EXPECT_EQ(me["cloud"], (Json{{"ready", false}, {"pending", false}, {"error", ""},
                               {"admin_authorization", "separate-server-required"}}));

  TestClient again = client();
  ASSERT_EQ(cloud_login(again).status, 200);
  EXPECT_EQ(profile(), id);
  EXPECT_EQ(service_->database().unit([](db::Connection& db) {
    return (*db.query_one("SELECT COUNT(*) AS n FROM users"))["n"].get<std::int64_t>();
  }), 1);

  // Once reconciled, a login goes straight to the dashboard.
  ASSERT_EQ(resolve(again, state(again), "upload").status, 200);
  TestClient third = client();
  EXPECT_EQ(cloud_login(third).json()["next"], "/dashboard");
}

TEST_F(CloudSyncTest, ALocalSignUpCannotTakeTheAddressOfACloudProfile) {
  auto taken = client().post("/api/auth/register", Json{{"email", "cloud:" + cloud_id + "@cloud-account.invalid"},
                                                        {"password", kPassword},
                                                        {"name", "先取り"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json()["detail"], "正しいメールアドレスを入力してください");
  TestClient c = client();
  auto r = cloud_login(c);
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(CloudSyncTest, ProfileNameFromTheAccountsDisplayName) {
  for (const auto& [display, expected] : std::map<std::string, std::string>{
           {"A", "CREATOR"}, {"", "CREATOR"}, {"  Ｂさん  ", "Ｂさん"}, {std::string(50, 'x'), std::string(45, 'x')}}) {
    const std::string email = "n" + std::to_string(display.size()) + "@example.com";
    const std::string id = cloud.add_user(email, kPassword, true, display);
    TestClient c = client();
    ASSERT_EQ(cloud_login(c, email).status, 200);
    const Json l = service_->database().unit(
        [&](db::Connection& db) { return *db.query_one("SELECT user_id FROM cloud_links WHERE supabase_id = ?", {id}); });
    EXPECT_EQ(row(l["user_id"].get<std::int64_t>())["name"], expected) << display;
  }
}

TEST_F(CloudSyncTest, LoginFailuresAndTheirAnswers) {
  cloud.add_user("new@example.com", kPassword, false);
  struct Case {
    std::string email, password;
    HeaderList headers;
    int status;
    std::string detail;
  };
  const HeaderList foreign{{"Origin", "http://evil.example"}};
  for (const Case& k : std::vector<Case>{
           {kEmail, kPassword, {}, 403, "送信元の確認が必要です"},
           {kEmail, kPassword, foreign, 403, "この送信元からは操作できません"},
           {"not-an-address", kPassword, same_origin(), 400, "メールアドレスと8〜128文字のパスワードを確認してください"},
           {kEmail, "short", same_origin(), 400, "メールアドレスと8〜128文字のパスワードを確認してください"},
           {kEmail, "wrong-password", same_origin(), 401, std::string(cloud::kCloudAuthFailed)},
           // Auth's older error form carries a number in `code`; the real code is error_code.
           {"new@example.com", kPassword, same_origin(), 403, std::string(cloud::kCloudEmailNotConfirmed)},
       }) {
    TestClient c = client();
    auto r = c.post("/api/cloud/auth/login", Json{{"email", k.email}, {"password", k.password}}, k.headers);
    EXPECT_EQ(r.status, k.status) << k.email << " " << r.body;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.email;
    EXPECT_FALSE(c.cookie("ft_session"));
  }
  EXPECT_TRUE(link().is_null()) << "no failed login links a profile";
  EXPECT_TRUE(!std::filesystem::exists(data_.path() / "cloud_tokens") ||
              std::filesystem::is_empty(data_.path() / "cloud_tokens"));

  EXPECT_EQ(client().post("/api/cloud/auth/other", Json{{"email", kEmail}, {"password", kPassword}}, same_origin()).status,
            404);
  EXPECT_EQ(client().post("/api/cloud/auth/other", Json{{"email", kEmail}, {"password", kPassword}}).status, 403)
      << "the origin check comes first";
}

TEST_F(CloudSyncTest, RepeatedFailedLoginsAreLimitedAndASuccessClearsTheCount) {
  TestClient c = client();
  for (int i = 0; i < 11; ++i) ASSERT_EQ(cloud_login(c, kEmail, "wrong-password").status, 401);
  ASSERT_EQ(cloud_login(c).status, 200) << "the 12th attempt still reaches the cloud";
  for (int i = 0; i < 12; ++i) ASSERT_EQ(cloud_login(c, kEmail, "wrong-password").status, 401);
  const int before = cloud.hits("/auth/v1/token");
  auto r = cloud_login(c);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["detail"], "しばらく待って再試行してください");
  EXPECT_EQ(cloud.hits("/auth/v1/token"), before) << "refused without calling the cloud";
}

// More request threads than the limit divides into: attempts checked in step cannot add up to it.
class ParallelCloudAttempts : public CloudSyncTest {
 protected:
  void SetUp() override {
    workers_ = 5;
    CloudSyncTest::SetUp();
  }
};

TEST_F(ParallelCloudAttempts, ParallelFailuresReachTheCloudExactlyTheLimitsNumberOfTimes) {
  // Every cloud answer is a slow refusal, so that the attempts overlap.
  cloud.override_all(fakes::HttpsAnswer{400,
                                        {{"Content-Type", "application/json"}},
                                        Json{{"code", 400}, {"error_code", "invalid_credentials"},
                                             {"msg", "Invalid login credentials"}}.dump(),
                                        std::chrono::milliseconds(30),
                                        {}});
  std::vector<std::future<int>> attempts;
  for (int i = 0; i < 40; ++i)
    attempts.push_back(std::async(std::launch::async, [this, i] {
      const std::string operation = i % 2 ? "login" : "register";
      return client()
          .post("/api/cloud/auth/" + operation,
                Json{{"email", kEmail}, {"password", "wrong-guess-" + std::to_string(i)}, {"name", "名前"}},
                same_origin())
          .status;
    }));
  int refused = 0;
  for (auto& attempt : attempts) refused += attempt.get() == 429 ? 1 : 0;
  EXPECT_EQ(refused, 40 - 12);
  EXPECT_EQ(cloud.hits("/auth/v1/token") + cloud.hits("/auth/v1/signup"), 12);
  // The right password is refused too while the address is blocked.
  cloud.override_all(std::nullopt);
  TestClient c = client();
  EXPECT_EQ(cloud_login(c).status, 429);
}

TEST_F(CloudSyncTest, SignUpChecksAndStartsTheConfirmation) {
  TestClient c = client();
  auto bad_name = c.post("/api/cloud/auth/register",
                         Json{{"email", "fresh@example.com"}, {"password", kPassword}, {"name", " x "}}, same_origin());
  EXPECT_EQ(bad_name.status, 400);
  EXPECT_EQ(bad_name.json()["detail"], "表示名は2〜45文字です");
  auto r = c.post("/api/cloud/auth/register",
                  Json{{"email", " Fresh@Example.com "}, {"password", kPassword}, {"name", "新人"}}, same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["confirmation_required"], true);
  EXPECT_FALSE(c.cookie("ft_session")) << "no local session before the address is confirmed";
  // The new account cannot log in before it is confirmed.
  EXPECT_EQ(cloud_login(c, "fresh@example.com").status, 403);
}

TEST_F(CloudSyncTest, CloudRoutesNeedALinkedProfileBeforeTheirBodyAndOrigin) {
  struct Case {
    std::string method, path;
  };
  TestClient local = signed_in("local@example.com");
  for (const Case& k : std::vector<Case>{{"GET", "/api/cloud/state"},
                                         {"POST", "/api/cloud/resolve"},
                                         {"POST", "/api/cloud/migration/preview"},
                                         {"GET", "/cloud-setup"}}) {
    auto anonymous = client().request(k.method, k.path, "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(anonymous.status, 401) << k.path;
    auto unlinked = local.request(k.method, k.path, "{}", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(unlinked.status, 403) << k.path;
    EXPECT_EQ(unlinked.json()["detail"], "クラウドアカウントでログインしてください") << k.path;
  }
  TestClient c = logged_in();
  EXPECT_EQ(c.post("/api/cloud/resolve", Json::object()).status, 403) << "origin before the body";
  EXPECT_EQ(c.post("/api/cloud/resolve", Json::object(), same_origin()).status, 422);
  auto unconfirmed = c.post("/api/cloud/resolve",
                            Json{{"choice", "upload"}, {"version", ""}, {"local_version", ""}}, same_origin());
  EXPECT_EQ(unconfirmed.status, 400);
  EXPECT_EQ(unconfirmed.json()["detail"], "内容を確認し、同期方法を選んでください");
}

TEST_F(CloudSyncTest, StateComparesLocalAndCloudWithNoStoreHeaders) {
  TestClient c = logged_in();
  auto r = c.get("/api/cloud/state");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json st = r.json();
  EXPECT_EQ(st["cloud"], nullptr);
  EXPECT_EQ(st["cloud_exists"], false);
  EXPECT_EQ(st["version"], "");
  EXPECT_EQ(st["local"]["config"]["name"], "配信者さん");
  EXPECT_EQ(st["local_version"], cloud::fingerprint(st["local"]));
  EXPECT_EQ(st["scope"], "settings-only; live runtime remains on this PC");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.header("Pragma"), "no-cache");
  EXPECT_FALSE(r.header("Content-Security-Policy"));

  auto page = client().get("/auth/email-confirmed");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
  EXPECT_EQ(c.get("/cloud-setup").status, 200);
}

TEST_F(CloudSyncTest, UploadMakesTheProfileReadyAndLaterSavesUploadOnce) {
  TestClient c = logged_in();
  const Json st = state(c);
  ASSERT_EQ(resolve(c, st, "upload").status, 200);
  const Json l = link();
  EXPECT_EQ(l["ready"], 1);
  EXPECT_EQ(l["dirty"], 0);
  EXPECT_EQ(l["version"], cloud.stored(cloud_id).value()["version"]);

  const int saves = cloud.hits("/rest/v1/rpc/mirvo_save_settings");
  auto r = c.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(cloud.hits("/rest/v1/rpc/mirvo_save_settings"), saves + 1);
  EXPECT_EQ(r.json()["cloud"]["pending"], false);
  EXPECT_EQ(link()["version"], cloud.stored(cloud_id).value()["version"]);
  EXPECT_NE(link()["version"], l["version"]);
  EXPECT_EQ(cloud.stored(cloud_id).value()["document"]["preferences"]["app"]["theme"], "cyber");
}

TEST_F(CloudSyncTest, TheUploadAfterASaveUsesTheTokensOfTheLoginThatSaved) {
  TestClient first = ready();
  TestClient second = logged_in();
  // The second login is the profile's newest, and its stored tokens cannot be read.
  const std::string newest = service::session_hash(second.cookie(std::string(service::kSessionCookie)).value());
  service_->database().unit([&](db::Connection& c) {
    c.exec("UPDATE sessions SET expires_at = expires_at + 3600 WHERE token_hash = ?", {newest});
  });
  std::ofstream(data_.path() / "cloud_tokens" / (newest + ".dpapi"), std::ios::binary | std::ios::trunc)
      << "not a token record";

  auto r = first.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cloud"]["error"], "");
  EXPECT_EQ(r.json()["cloud"]["pending"], false);
  EXPECT_EQ(cloud.stored(cloud_id).value()["document"]["preferences"]["app"]["theme"], "cyber");

  // The newest login's own save meets its unreadable tokens.
  r = second.post("/api/hud-theme", Json{{"theme", "fps"}}, same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cloud"]["pending"], true);
  EXPECT_NE(r.json()["cloud"]["error"], "");
}

TEST_F(CloudSyncTest, SavesOfAProfileNotReadyOnlyMarkItPending) {
  TestClient c = logged_in();
  auto r = c.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["cloud"]["pending"], true);
  EXPECT_EQ(cloud.hits("/rest/v1/rpc/mirvo_save_settings"), 0);

  TestClient local = signed_in("local@example.com");
  ASSERT_EQ(local.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin()).status, 200);
  EXPECT_EQ(local.get("/api/me").json()["auth_mode"], "local");
}

TEST_F(CloudSyncTest, AFailedUploadKeepsTheSaveAndShowsTheError) {
  TestClient c = ready();
  // Another device changed the cloud: the automatic upload meets a conflict.
  const Json cloud_doc = cloud.stored(cloud_id).value()["document"];
  other_device_saves(cloud_doc);
  auto r = c.post("/api/hud-theme", Json{{"theme", "fps"}}, same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(row(profile())["theme"], "fps");
  EXPECT_EQ(r.json()["cloud"]["pending"], true);
  EXPECT_EQ(r.json()["cloud"]["error"], cloud::kCloudConflict);

  // With the network down the connection message is kept.
  cloud.override_all(fakes::HttpsAnswer{503, {}, "", std::chrono::milliseconds(0), {}});
  r = c.post("/api/hud-theme", Json{{"theme", "cute"}}, same_origin());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["cloud"]["error"], cloud::kCloudFailed);
}

TEST_F(CloudSyncTest, DownloadWritesTheCloudSettingsBackWithABackup) {
  TestClient c = ready();
  const std::int64_t id = profile();
  service_->database().unit([&](db::Connection& db) { db.exec("UPDATE users SET kills = 7 WHERE id = ?", {id}); });
  const Json local = state(c)["local"];
  other_device_saves(cloud::to_cloud(renamed(local, "別の端末")));

  Json st = state(c);
  EXPECT_EQ(st["cloud"]["config"]["name"], "別の端末");
  const auto before = backups(id);
  ASSERT_EQ(resolve(c, st, "download").status, 200);
  EXPECT_EQ(row(id)["name"], "別の端末");
  EXPECT_EQ(row(id)["kills"], 7) << "counters never travel";
  EXPECT_EQ(backups(id), before + 1);
  const Json backup = service_->database().unit([&](db::Connection& db) {
    return parse_json_or_throw((*db.query_one("SELECT document FROM cloud_backups ORDER BY id DESC LIMIT 1"))["document"]
                                   .get<std::string>());
  });
  EXPECT_EQ(backup, local);
  EXPECT_EQ(link()["version"], st["version"]);
  EXPECT_EQ(link()["ready"], 1);
}

TEST_F(CloudSyncTest, AStaleComparisonChangesNothing) {
  TestClient c = ready();
  const std::int64_t id = profile();
  const Json st = state(c);
  other_device_saves(cloud::to_cloud(renamed(st["local"], "別の端末")));
  const Json before = row(id);
  for (const char* choice : {"download", "upload"}) {
    auto r = resolve(c, st, choice);
    EXPECT_EQ(r.status, 409) << choice;
    EXPECT_EQ(r.json()["detail"], "確認後に設定が変わりました。画面を再読み込みして比較してください");
  }
  // The local side changed since the comparison.
  const Json fresh = state(c);
  ASSERT_EQ(c.post("/api/hud-theme", Json{{"theme", "fps"}}, same_origin()).status, 200);
  EXPECT_EQ(resolve(c, fresh, "download").status, 409);
  EXPECT_EQ(row(id)["name"], before["name"]);
}

TEST_F(CloudSyncTest, AHostileCloudDocumentNeverOverwritesLocalSettings) {
  TestClient c = ready();
  const std::int64_t id = profile();
  Json hostile = cloud::to_cloud(state(c)["local"]);
  hostile["rules"][0]["effect"] = "drop_table";
  hostile["profile"]["display_name"] = "乗っ取り";
  other_device_saves(hostile);
  const Json st = state(c);
  EXPECT_EQ(st["cloud"], nullptr);
  EXPECT_EQ(st["cloud_error"], cloud::kCloudSettingsMessage);
  const Json before = row(id);
  auto r = resolve(c, st, "download");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["detail"], cloud::kCloudSettingsMessage);
  EXPECT_EQ(row(id)["name"], before["name"]);
  EXPECT_EQ(row(id)["rules"], before["rules"]);
}

TEST_F(CloudSyncTest, AFailingWriteBackRollsBackCompletely) {
  TestClient c = ready();
  const std::int64_t id = profile();
  other_device_saves(cloud::to_cloud(renamed(state(c)["local"], "別の端末")));
  const Json st = state(c);
  const Json before = row(id);
  const auto backups_before = backups(id);
  // The last write of the unit fails.
  service_->database().unit([](db::Connection& db) {
    db.script("CREATE TRIGGER refuse_ready BEFORE UPDATE OF ready ON cloud_links "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  });
  EXPECT_EQ(resolve(c, st, "download").status, 500);
  const Json after = row(id);
  EXPECT_EQ(after["name"], before["name"]);
  EXPECT_EQ(after["revision"], before["revision"]);
  EXPECT_EQ(backups(id), backups_before);
}

TEST_F(CloudSyncTest, UploadOverExistingCloudSettingsKeepsTheirSnapshot) {
  TestClient c = ready();
  const std::int64_t id = profile();
  const auto before = backups(id);
  ASSERT_EQ(resolve(c, state(c), "upload").status, 200);
  // One backup of the cloud snapshot, one of the local document the write-back replaced.
  EXPECT_EQ(backups(id), before + 2);
  const Json first = service_->database().unit([&](db::Connection& db) {
    return parse_json_or_throw((*db.query_one("SELECT document FROM cloud_backups WHERE user_id = ? ORDER BY id LIMIT 1 OFFSET ?",
                                              {id, before}))["document"]
                                   .get<std::string>());
  });
  EXPECT_EQ(first["source"], "cloud-before-upload");
  EXPECT_EQ(first["snapshot"]["exists"], true);
}

TEST_F(CloudSyncTest, ImportOfAnOldLocalProfileNeedsItsTicket) {
  TestClient old = signed_in("old@example.com", "旧プロフィール");
  ASSERT_EQ(old.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin()).status, 200);
  const Json old_row = service_->database().unit(
      [](db::Connection& db) { return *db.query_one("SELECT * FROM users WHERE email = 'old@example.com'"); });

  TestClient c = logged_in();
  auto wrong = c.post("/api/cloud/migration/preview", Json{{"email", "old@example.com"}, {"password", "nope-nope"}},
                      same_origin());
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["detail"], "旧ローカルプロフィールの認証情報が違います");
  auto p = c.post("/api/cloud/migration/preview", Json{{"email", " OLD@example.com"}, {"password", "password123"}},
                  same_origin());
  ASSERT_EQ(p.status, 200) << p.body;
  const std::string ticket = p.json()["ticket"].get<std::string>();
  EXPECT_EQ(ticket.size(), 43u);
  EXPECT_EQ(p.json()["document"]["config"]["theme"], "cyber");

  // Another login session of the same account cannot use it.
  TestClient other = logged_in();
  auto refused = resolve(other, state(other), "import_local", ticket);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["detail"], "移行確認の有効期限が切れました。もう一度確認してください");

  ASSERT_EQ(resolve(c, state(c), "import_local", ticket).status, 200);
  EXPECT_EQ(row(profile())["theme"], "cyber");
  EXPECT_EQ(row(profile())["name"], "旧プロフィール");
  EXPECT_EQ(cloud.stored(cloud_id).value()["document"]["profile"]["display_name"], "旧プロフィール");
  const Json old_after = row(old_row["id"].get<std::int64_t>());
  EXPECT_EQ(old_after["rules"], old_row["rules"]);
  EXPECT_EQ(old_after["revision"], old_row["revision"]) << "the old profile is never changed";
  EXPECT_EQ(resolve(c, state(c), "import_local", ticket).status, 403) << "a ticket is used once";
}

TEST_F(CloudSyncTest, RepeatedFailedOldProfileChecksAreLimited) {
  TestClient c = logged_in();
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(c.post("/api/cloud/migration/preview", Json{{"email", "x@example.com"}, {"password", "p"}}, same_origin())
                  .status,
              401);
  auto r = c.post("/api/cloud/migration/preview", Json{{"email", "x@example.com"}, {"password", "p"}}, same_origin());
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.json()["detail"], "旧プロフィールの確認回数が多いため、しばらく待ってください");
}

TEST_F(CloudSyncTest, OldProfileChecksAreCountedPerProfileWhateverTheLoginSession) {
  signed_in("old@example.com", "旧プロフィール");
  const auto check = [this](TestClient& c, const std::string& email, const std::string& password) {
    return c.post("/api/cloud/migration/preview", Json{{"email", email}, {"password", password}}, same_origin()).status;
  };
  TestClient first = logged_in();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(check(first, "old@example.com", "guess-" + std::to_string(i)), 401);
  // A new cloud login is no new start for the guesses, not even with the right password.
  TestClient second = logged_in();
  EXPECT_EQ(check(second, " OLD@example.com ", "password123"), 429);
  EXPECT_EQ(check(second, "other@example.com", "guess"), 401) << "other profiles are counted apart";

  // Parallel guesses from several login sessions get exactly the limit's worth of checks.
  signed_in("target@example.com", "狙われる側");
  std::vector<TestClient> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(logged_in());
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 24; ++i)
    guesses.push_back(std::async(std::launch::async, [&, i] {
      TestClient c = sessions[i % 3];
      return check(c, "target@example.com", "guess-" + std::to_string(i));
    }));
  std::map<int, int> statuses;
  for (auto& guess : guesses) ++statuses[guess.get()];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 8}, {429, 16}}));
}

TEST_F(CloudSyncTest, CloudLogoutRevokesAndStopsLiveReception) {
  TestClient c = ready();
  const std::int64_t id = profile();
  auto r = c.post("/api/auth/logout", Json::object(), same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cloud_revoked"], true);
  EXPECT_EQ(r.json()["message"], "ログアウトしました");
  EXPECT_EQ(c.get("/api/me").status, 401);

  // Offline: the local logout still happens.
  TestClient offline = logged_in();
  cloud.override_all(fakes::HttpsAnswer{503, {}, "", std::chrono::milliseconds(0), {}});
  r = offline.post("/api/auth/logout", Json::object(), same_origin());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["cloud_revoked"], false);
  EXPECT_EQ(r.json()["message"], "PC側からログアウトしました。回線復旧後にクラウドのセッション失効を確認してください");
  EXPECT_NE(r.header("Set-Cookie").value_or("").find("ft_session="), std::string::npos);
  EXPECT_EQ(offline.get("/api/me").status, 401);
  EXPECT_TRUE(std::filesystem::is_empty(data_.path() / "cloud_tokens"));
  const Json receivers = service_->database().unit(
      [](db::Connection& db) { return *db.query_one("SELECT * FROM receiver_settings WHERE id = 1"); });
  EXPECT_EQ(receivers["user_id"], id);
  EXPECT_EQ(receivers["enabled"], 0);
}

TEST_F(CloudSyncTest, TokensOfEndedSessionsAreForgottenAtStart) {
  TestClient expiring = logged_in();
  TestClient live = logged_in();
  const auto folder = data_.path() / "cloud_tokens";
  const std::string ended = service::session_hash(*expiring.cookie("ft_session"));
  const std::string kept = service::session_hash(*live.cookie("ft_session"));
  ASSERT_TRUE(std::filesystem::exists(folder / (ended + ".dpapi")));
  service_->database().unit([&](db::Connection& db) {
    db.exec("UPDATE sessions SET expires_at = ? WHERE token_hash = ?", {unix_seconds(), ended});
  });
  // The tokens of a logged-out session whose file could not be removed, and an interrupted save.
  const std::string orphan(64, 'f');
  std::filesystem::copy_file(folder / (kept + ".dpapi"), folder / (orphan + ".dpapi"));
  std::filesystem::copy_file(folder / (kept + ".dpapi"), folder / (kept + ".dpapi.0123456789abcdef.tmp"));

  stop();
  start();
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{kept + ".dpapi"});
  TestClient again = client();
  again.set_cookie("ft_session", *live.cookie("ft_session"));
  EXPECT_EQ(again.get("/api/cloud/state").status, 200) << "the live session keeps its cloud tokens";
}

TEST_F(CloudSyncTest, ReturnToAppNeedsTheDesktopWindow) {
  auto r = client().post("/api/cloud/return-to-app", Json::object(), same_origin());
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.json()["detail"], "Windowsアプリを起動し、タスクバーからMIRVO STREAMへ戻ってください");
  EXPECT_EQ(client().post("/api/cloud/return-to-app", Json::object()).status, 403);
  service_->window_bridge().set_available(true);
  r = client().post("/api/cloud/return-to-app", Json::object(), same_origin());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ok"], true);
}

class UnconfiguredCloudTest : public CloudSyncTest {
 protected:
  void SetUp() override {
    with_cloud = false;
    CloudSyncTest::SetUp();
  }
};

TEST_F(UnconfiguredCloudTest, TheServiceRunsAndCloudRoutesSaySo) {
  TestClient local = signed_in();
  auto saved = local.post("/api/hud-theme", Json{{"theme", "cyber"}}, same_origin());
  ASSERT_EQ(saved.status, 200);
  EXPECT_EQ(saved.json()["auth_mode"], "local");
  EXPECT_EQ(local.get("/api/me").json()["auth_mode"], "local");
  EXPECT_FALSE(local.get("/api/me").json().contains("cloud"));
  for (const char* path : {"/api/cloud/auth/login", "/api/cloud/auth/register"}) {
    auto r = client().post(path, Json{{"email", kEmail}, {"password", kPassword}, {"name", "名前"}}, same_origin());
    EXPECT_EQ(r.status, 503) << path;
    EXPECT_EQ(r.json()["detail"], "クラウド連携が設定されていません") << path;
  }
  EXPECT_EQ(local.get("/api/cloud/state").status, 503);
  EXPECT_EQ(local.get("/cloud-setup").status, 200) << "the page opens and shows the state's answer";
  EXPECT_EQ(cloud.hits("/auth/v1/token"), 0);
}

}  // namespace
}  // namespace fragtide::testing
