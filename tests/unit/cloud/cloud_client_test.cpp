/*
 * Runs CloudClient against a fake cloud over HTTPS, with a manual clock and an encrypted token
 * folder in a temporary directory. A login returns a user and a session, store() puts the session
 * into the vault under a key, and later calls load it by that key, check whose it is, refresh it
 * when it is nearly expired and send its access token. Tests either let the fake behave like the
 * real service or script a reply for a path, then check the status and message of the CloudError.
 * The fake's hit counts show which requests were made.
 */
#include "cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <map>

#include "cloud/cloud_settings.hpp"
#include "common/crypto.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "support/system.hpp"

namespace fragtide::cloud {
namespace {

using fakes::FakeCloud;
using fakes::HttpsAnswer;

const std::string kSessionKey = crypto::sha256_hex("local-session-token");

// Turns the outcome of a call into a status and message that can be compared in one go; {0, "no
// error"} means the call went through. Only CloudError is caught, so a VaultError or a bad
// argument is not mistaken for an answer of the cloud.
template <class F>
std::pair<int, std::string> cloud_error(F&& f) {
  try {
    f();
  } catch (const CloudError& e) {
    return {e.status(), e.what()};
  }
  return {0, "no error"};
}

// The map is copied into the returned function, so the lookup stays valid after the caller's map
// is gone. An absent name gives nullopt and an empty value gives an empty text, which the settings
// code can tell apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A document with every section filled. The card key "rose" is the id of the gift in the rules, so
// the two parts belong together.
Json settings_document() {
  return Json::parse(R"({
    "schema_version": 1,
    "config": {"name": "ミルボ", "game": "COD", "base_target": 30, "theme": "violet"},
    "rules": {"like": {"enabled": true, "step": 100, "action": "target_plus", "amount": 1},
              "follow": {"enabled": true, "action": "target_minus", "amount": 1},
              "gifts": [{"id": "rose", "name": "Rose", "gift_id": "5655", "enabled": true,
                         "action": "target_plus", "amount": 1}]},
    "gallery": {"theme": "cute", "mode": "grid", "size": 96, "columns": 4, "show_effect": true,
                "cards": {"rose": {"label": "ばら", "glow": 3}}}
  })");
}

// The order of the members matters: the vault needs dir, and make_client() reads the address and
// certificate of cloud and uses vault and clock, so client is declared last. These members are
// built before the constructor body runs, so the proxy variables are set after the client is
// created but before its first request.
class CloudClientTest : public ::testing::Test {
 protected:
  CloudClientTest() {
    // A proxy in the environment must never be used: it leads nowhere.
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      fragtide::testing::set_env(name, "http://127.0.0.1:9");
  }
  // The environment belongs to the whole process, so the variables must not stay for the tests
  // that follow.
  ~CloudClientTest() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
      fragtide::testing::unset_env(name);
  }

  // The trailing slash is added on purpose, to be removed by the settings code. The certificate
  // file makes the fake trusted, and the connect-to entry leads the project's host name to the
  // fake's own port.
  std::map<std::string, std::string> environment() const {
    return {{"FRAGTIDE_SUPABASE_URL", cloud.url() + "/"},
            {"FRAGTIDE_SUPABASE_KEY", FakeCloud::kKey},
            {"FRAGTIDE_CLOUD_CA_FILE", cloud.ca_file().string()},
            {"FRAGTIDE_CONNECT_TO", cloud.connect_to()}};
  }
  // Replaces single variables and keeps the rest valid, so a test sees the effect of just its
  // change. Every client made here shares the vault and the clock, which lets one that cannot
  // reach the cloud work on a session stored by another.
  std::unique_ptr<CloudClient> make_client(std::map<std::string, std::string> changes = {}) {
    auto values = environment();
    for (auto& [k, v] : changes) values[k] = v;
    auto config = cloud_config_from_environment(env_of(values));
    if (!config) throw std::runtime_error("not configured");
    return std::make_unique<CloudClient>(*config, vault, clock);
  }
  // A confirmed user logged in, with the session stored under kSessionKey.
  std::string logged_in() {
    const std::string id = cloud.add_user("a@example.com", "password1", true, "Ａさん");
    // The login only returns the session. Nothing can find it by key until store() has written it
    // to the vault.
    auto [user, session] = client->login("a@example.com", "password1");
    client->store(kSessionKey, session);
    return id;
  }

  FakeCloud cloud;
  testing::TempDir dir;
  testing::ManualClock clock;
  std::shared_ptr<TokenVault> vault = std::make_shared<TokenVault>(
      dir.path() / "cloud_tokens", platform::user_data_protection(dir.path() / "key" / "protection.key"));
  std::unique_ptr<CloudClient> client = make_client();
};

TEST_F(CloudClientTest, SettingsAreCheckedAtConstruction) {
  EXPECT_FALSE(cloud_config_from_environment(env_of({})).has_value()) << "no address: not configured";
  // An empty address counts as no address: the cloud is switched off, which is not an error.
  EXPECT_FALSE(cloud_config_from_environment(env_of({{"FRAGTIDE_SUPABASE_URL", ""}})).has_value());
  EXPECT_EQ(client->url(), cloud.url()) << "the trailing slash goes";
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"FRAGTIDE_SUPABASE_URL", "http://project.cloud.test"},
           {"FRAGTIDE_SUPABASE_URL", "https://"},
           {"FRAGTIDE_SUPABASE_KEY", "sb_secret_abc"},
           {"FRAGTIDE_SUPABASE_KEY", ""},
           {"FRAGTIDE_SUPABASE_KEY", "sb_publishable_"}}) {
    try {
      make_client({{name, value}});
      ADD_FAILURE() << name << "=" << value;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Only HTTPS and a publishable application key are supported");
    }
  }
}

TEST_F(CloudClientTest, SignUpSendsTheConfirmationAddressAndNoUserToken) {
  const Json reply = client->register_user("new@example.com", "password1", "新人");
  EXPECT_EQ(reply, (Json{{"ok", true}, {"confirmation_required", true}, {"message", kSignUpMessage}}));
  // The address is recorded as it was sent, percent-encoded, so its colons and slashes appear as
  // %3A and %2F.
  EXPECT_EQ(cloud.last_redirect(), "http%3A%2F%2F127.0.0.1%3A8799%2Fauth%2Femail-confirmed");
  const auto headers = cloud.https().last_headers("/auth/v1/signup");
  EXPECT_EQ(headers.at("apikey"), FakeCloud::kKey);
  EXPECT_EQ(headers.at("content-type"), "application/json");
  // Nobody is logged in during sign-up, so the request carries the application key alone.
  EXPECT_EQ(headers.count("authorization"), 0u);
  EXPECT_FALSE(std::filesystem::exists(vault->directory())) << "nothing is stored";

  // Until the address is confirmed, login gives the confirmation message (Auth's older error
  // body carries the status number in `code`).
  EXPECT_EQ(cloud_error([&] { client->login("new@example.com", "password1"); }),
            std::make_pair(403, std::string(kCloudEmailNotConfirmed)));
  // With a wrong password the answer is the general 401, although the address is still
  // unconfirmed.
  EXPECT_EQ(cloud_error([&] { client->login("new@example.com", "wrong-pass"); }),
            std::make_pair(401, std::string(kCloudAuthFailed)));
  cloud.confirm("new@example.com");
  auto [user, session] = client->login("new@example.com", "password1");
  EXPECT_EQ(user["user_metadata"]["display_name"], "新人");
  // User id and project address are kept in the session because later calls compare both before
  // they use it.
  EXPECT_EQ(session["user_id"], user["id"]);
  EXPECT_EQ(session["project_url"], cloud.url());
  // The lifetime in the reply becomes a point in time on the client's clock, here 3600 seconds
  // ahead.
  EXPECT_DOUBLE_EQ(session["expires_at"].get<double>(), clock.wall_seconds() + 3600);
  EXPECT_TRUE(cloud.access_valid(session["access_token"]));
}

TEST_F(CloudClientTest, LoginRefusesAnUnconfirmedOrUnnamedUser) {
  // This user is confirmed and the password is right, so the refusals below come from the scripted
  // replies alone.
  cloud.add_user("a@example.com", "password1", true);
  struct Case {
    Json user;
    int status;
    std::string_view message;
  };
  // An empty confirmation time counts as unconfirmed, and so does a missing address, both with
  // 403. An id that is not a UUID, not a text or not there at all gives 401. In each object only
  // one member is wrong, so the message names that member's rule.
  const std::vector<Case> cases = {
      {{{"id", "7f0e8e4a-3c1f-4f7e-9a55-0e5b0f1d2c3b"}, {"email", "a@example.com"}, {"email_confirmed_at", ""}},
       403, kCloudUnconfirmedUser},
      {{{"id", "7f0e8e4a-3c1f-4f7e-9a55-0e5b0f1d2c3b"}, {"email_confirmed_at", "2026-01-01"}}, 403,
       kCloudUnconfirmedUser},
      {{{"id", "not-a-uuid"}, {"email", "a@example.com"}, {"email_confirmed_at", "2026-01-01"}}, 401, kCloudNoUserId},
      {{{"id", 5}, {"email", "a@example.com"}, {"email_confirmed_at", "2026-01-01"}}, 401, kCloudNoUserId},
      {Json::array(), 401, kCloudNoUserId},
  };
  for (const Case& c : cases) {
    cloud.https().answer("/auth/v1/user", HttpsAnswer{200, {}, c.user.dump()});
    EXPECT_EQ(cloud_error([&] { client->login("a@example.com", "password1"); }),
              std::make_pair(c.status, std::string(c.message))) << c.user.dump();
  }
  // A token reply lacking a member or of the wrong form.
  for (const char* reply : {R"({"refresh_token": "r", "expires_in": 3600})",
                            R"({"access_token": "a", "refresh_token": "r", "expires_in": "3600"})",
                            R"({"access_token": "a", "refresh_token": "r", "expires_in": true})",
                            R"({"access_token": "a", "refresh_token": "", "expires_in": 3600})",
                            R"({"access_token": "a\r\nX-Injected: 1", "refresh_token": "r", "expires_in": 3600})"}) {
    // The lifetime must be a real number: the text "3600" and true are refused, not converted. A
    // line break in the access token is refused because the token is later placed in a header
    // line, which the break would end early.
    cloud.https().answer("/auth/v1/token", HttpsAnswer{200, {}, reply});
    EXPECT_EQ(cloud_error([&] { client->login("a@example.com", "password1"); }),
              std::make_pair(401, std::string(kCloudBadAuthReply))) << reply;
  }
}

// The limit is tested one second to either side: 61 seconds left means no refresh, 60 means
// refresh.
TEST_F(CloudClientTest, RefreshesWithinSixtySecondsOfExpiry) {
  const std::string uid = logged_in();
  const std::string first_token = vault->load(kSessionKey)["access_token"];
  // 61 seconds left: used as it is.
  clock.advance(3600 - 61);
  client->snapshot(kSessionKey, uid);
  // The login itself uses this path once, so a count of 1 means that nothing was refreshed.
  EXPECT_EQ(cloud.hits("/auth/v1/token"), 1) << "only the login";
  EXPECT_EQ(vault->load(kSessionKey)["access_token"], first_token);
  EXPECT_EQ(cloud.https().last_headers("/rest/v1/rpc/mirvo_settings_snapshot").at("authorization"),
            "Bearer " + first_token);
  // 60 seconds left: refreshed first, saved back, then used.
  clock.advance(1);
  client->snapshot(kSessionKey, uid);
  // One more request than before: the refresh.
  EXPECT_EQ(cloud.hits("/auth/v1/token"), 2);
  const Json renewed = vault->load(kSessionKey);
  EXPECT_NE(renewed["access_token"], first_token);
  // The new expiry counts from the moment of the refresh, 3540 seconds after the login, and so
  // lies 7140 seconds after it.
  EXPECT_DOUBLE_EQ(renewed["expires_at"].get<double>(), clock.wall_seconds() + 3600);
  EXPECT_EQ(cloud.https().last_headers("/rest/v1/rpc/mirvo_settings_snapshot").at("authorization"),
            "Bearer " + renewed["access_token"].get<std::string>());
  // The old refresh token was used up; the new one is what the next refresh sends.
  clock.advance(3600);
  // The renewed session has 0 seconds left now, so this call has to refresh again. It succeeds
  // only if the new refresh token was saved together with the access token.
  EXPECT_NO_THROW(client->snapshot(kSessionKey, uid));
}

TEST_F(CloudClientTest, ConcurrentCallsRefreshASessionOnce) {
  const std::string uid = logged_in();
  // The session has just run out, so every thread finds a refresh due.
  clock.advance(3600);
  // Refresh tokens are used up on use: a second refresh of the same record would be refused.
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      // An exception that leaves a thread function ends the whole process, so failures are counted
      // and checked after the threads are joined.
      try {
        client->snapshot(kSessionKey, uid);
      } catch (const std::exception&) {
        ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // One caller has to refresh and save while the others wait and then use the saved record. If
  // each acted on the record it had read first, there would be up to four refreshes.
  EXPECT_EQ(cloud.hits("/auth/v1/token"), 2) << "the login and one refresh";
}

TEST_F(CloudClientTest, StoredSessionsOfAnotherProjectOrUserAreRefusedWithoutARequest) {
  const std::string uid = logged_in();
  Json record = vault->load(kSessionKey);
  // The login has already used these paths, so the later comparison is with this count and not
  // with zero.
  const int before = cloud.hits("/auth/v1/user") + cloud.hits("/auth/v1/token");
  // The session is intact but belongs to a different user than the caller names.
  EXPECT_EQ(cloud_error([&] { client->snapshot(kSessionKey, "00000000-0000-4000-8000-000000000000"); }),
            std::make_pair(401, std::string(kCloudOtherAccount)));
  // Now the user is right and only the project differs. The message is the same, so the caller
  // sees one kind of refusal for both.
  record["project_url"] = "https://other.cloud.test";
  vault->save(kSessionKey, record);
  EXPECT_EQ(cloud_error([&] { client->snapshot(kSessionKey, uid); }),
            std::make_pair(401, std::string(kCloudOtherAccount)));
  EXPECT_EQ(cloud.hits("/auth/v1/user") + cloud.hits("/auth/v1/token"), before);
  // A missing record is the vault's error and comes through as it is, not turned into a
  // CloudError.
  EXPECT_THROW(client->snapshot(std::string(64, 'b'), uid), VaultError) << "nothing stored under that key";
}

TEST_F(CloudClientTest, SavesAgainstTheLastVersionAndReportsConflicts) {
  const std::string uid = logged_in();
  // An account that never saved has no document, and its version reads as an empty text. That
  // version is what the first save passes on.
  const Json empty = client->snapshot(kSessionKey, uid);
  EXPECT_FALSE(from_cloud(empty).has_value());
  EXPECT_EQ(version_text(empty["version"]), "");

  const Json first = client->save(kSessionKey, uid, to_cloud(settings_document()), empty["version"]);
  const Json stored = client->snapshot(kSessionKey, uid);
  EXPECT_EQ(stored["version"], first["version"]);
  // The stored document is compared with the validated form of the original, so what validate()
  // settles is part of the expected value.
  EXPECT_EQ(from_cloud(stored), validate(settings_document()));

  // Another device saved in between: the old version is stale.
  client->save(kSessionKey, uid, to_cloud(settings_document()), stored["version"]);
  // The save just before went through and moved the version on, so the same version cannot be used
  // twice.
  EXPECT_EQ(cloud_error([&] { client->save(kSessionKey, uid, to_cloud(settings_document()), stored["version"]); }),
            std::make_pair(409, std::string(kCloudConflict)));
  // An empty version says that nothing has been saved yet. That no longer holds here, so it
  // conflicts too instead of overwriting.
  EXPECT_EQ(cloud_error([&] { client->save(kSessionKey, uid, to_cloud(settings_document()), ""); }),
            std::make_pair(409, std::string(kCloudConflict)));

  // A save reply without a new version is not an answer.
  cloud.https().answer("/rest/v1/rpc/mirvo_save_settings", HttpsAnswer{200, {}, R"({"version": 7})"});
  // The scripted version is a number. It is reported as a bad reply, because a client that
  // accepted it would have no usable version for its next save.
  EXPECT_EQ(cloud_error([&] { client->save(kSessionKey, uid, to_cloud(settings_document()), nullptr); }),
            std::make_pair(503, std::string(kCloudBadReply)));
}

TEST_F(CloudClientTest, EveryFailedReplyMapsToItsMessageAndStatus) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    std::string_view want;
  };
  // An error code in the body goes before the HTTP status, so 40001 is a conflict even with status
  // 500. The Auth code may stand in error_code or in code, and code may also be a number or empty.
  // An array holding the same words has no members, so its status decides. The last two bodies are
  // valid JSON, refused for their form: arrays nested 201 deep, and a text of 2 MiB plus its
  // quotes.
  const std::vector<Case> cases = {
      {409, R"({"code":"40001","message":"changed","details":null,"hint":null})", 409, kCloudConflict},
      {500, R"({"code":"40001"})", 409, kCloudConflict},
      {400, R"({"code":400,"error_code":"email_not_confirmed","msg":"Email not confirmed"})", 403, kCloudEmailNotConfirmed},
      {400, R"({"code":"","error_code":"email_not_confirmed"})", 403, kCloudEmailNotConfirmed},
      {400, R"({"code":"email_not_confirmed","message":"Email not confirmed"})", 403, kCloudEmailNotConfirmed},
      {429, R"({"code":429,"error_code":"over_request_rate_limit"})", 429, kCloudRateLimited},
      {429, "slow down", 429, kCloudRateLimited},
      {400, R"({"code":400,"error_code":"invalid_credentials"})", 401, kCloudAuthFailed},
      {401, R"({"message":"Invalid API key"})", 401, kCloudAuthFailed},
      {403, "<html>forbidden</html>", 401, kCloudAuthFailed},
      {500, "<html>oops</html>", 503, kCloudFailed},
      {502, "", 503, kCloudFailed},
      {404, R"(["code","40001"])", 503, kCloudFailed},
      {200, "not json", 503, kCloudBadReply},
      {200, "[" + std::string(200, '[') + std::string(201, ']'), 503, kCloudBadReply},
      {200, "\"" + std::string(2u << 20, 'x') + "\"", 503, kCloudBadReply},
  };
  // Failures are answered, never logged: no request line, token or body reaches a log.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    // From here on every path gets this answer, whatever the fake would have said, until it is
    // replaced or taken back with nullopt.
    cloud.override_all(HttpsAnswer{c.status, {{"Content-Type", "application/json"}}, c.body});
    EXPECT_EQ(cloud_error([&] { client->request("POST", "/rest/v1/rpc/mirvo_settings_snapshot"); }),
              std::make_pair(c.want_status, std::string(c.want))) << c.status << " " << c.body.substr(0, 80);
  }
  // A success without a body gives an empty object, unlike the 200 whose body is not JSON.
  cloud.override_all(HttpsAnswer{204, {}, ""});
  EXPECT_EQ(client->request("POST", "/auth/v1/logout?scope=local", "token"), Json::object());
  cloud.override_all(std::nullopt);

  // The host name now leads to a local port where no server is expected, so the connection itself
  // fails.
  auto unreachable = make_client({{"FRAGTIDE_CONNECT_TO", std::string(FakeCloud::kHost) + ":443:127.0.0.1:9"}});
  EXPECT_EQ(cloud_error([&] { unreachable->register_user("x@example.com", "password1", "xx"); }),
            std::make_pair(503, std::string(kCloudUnreachable)));
  // Without the fake's certificate file its certificate is not trusted. The request ends like an
  // unreachable cloud, with the same message.
  auto untrusted = make_client({{"FRAGTIDE_CLOUD_CA_FILE", ""}});
  EXPECT_EQ(cloud_error([&] { untrusted->register_user("x@example.com", "password1", "xx"); }),
            std::make_pair(503, std::string(kCloudUnreachable))) << "the certificate is checked";
  // GoogleTest prints failures to standard output as well, so a failed check above also makes this
  // one fail. Look at the earlier failure first.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CloudClientTest, LogoutAlwaysForgetsTheStoredSession) {
  const std::string uid = logged_in();
  // The token is read before the logout, since the record is gone afterwards.
  const std::string token = vault->load(kSessionKey)["access_token"];
  // True means that the cloud ended the session too. False means that only the local side was
  // dealt with.
  EXPECT_TRUE(client->logout(kSessionKey, uid));
  EXPECT_FALSE(cloud.access_valid(token)) << "the cloud session ended";
  EXPECT_FALSE(std::filesystem::exists(vault->path(kSessionKey)));

  // With the cloud unreachable the local copy goes all the same.
  logged_in();
  auto offline = make_client({{"FRAGTIDE_CONNECT_TO", std::string(FakeCloud::kHost) + ":443:127.0.0.1:9"}});
  clock.advance(3600);  // due for a refresh, which cannot happen either
  // The failed refresh must not stop the logout before the file is removed. This client shares the
  // vault, so it is the session stored above that goes.
  EXPECT_FALSE(offline->logout(kSessionKey, uid));
  EXPECT_FALSE(std::filesystem::exists(vault->path(kSessionKey)));
  // Nothing stored at all: still no error.
  EXPECT_FALSE(client->logout(kSessionKey, uid));
  // Trouble with the cloud is turned into false, but a key the vault refuses is thrown, because
  // then nothing could be forgotten.
  EXPECT_THROW(client->logout("not-a-key", uid), VaultError) << "only forgetting's own error reaches the caller";
}

}  // namespace
}  // namespace fragtide::cloud
