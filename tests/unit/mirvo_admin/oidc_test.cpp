// Google sign-in against an OpenID provider in this process over HTTPS: discovery, JWKS,
// authorization and token endpoints, with an RSA key made at run time.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <functional>
#include <mutex>

#include "admin_fixture.hpp"
#include "common/crypto.hpp"
#include "fakes/fake_https.hpp"
#include "mirvo_admin/handshake_cookie.hpp"
#include "mirvo_admin/id_token.hpp"
#include "mirvo_admin/oidc_client.hpp"
#include "web/url_codec.hpp"

namespace fragtide::mirvo_admin::test {
namespace {

constexpr const char* kClientId = "client-123.apps.example";
constexpr const char* kSub = "108234567890";
constexpr const char* kEmail = "ops@example.test";

// An RSA signing key made for this run.
class RsaKey {
 public:
  // The shared pointer carries EVP_PKEY_free as its deleter, so the key is released once, when the
  // last holder goes.
  RsaKey() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {}

  // Publishes just the public half, the modulus and the exponent. The kid is what a token's header
  // uses to pick this key out of the set.
  Json jwk(const std::string& kid) const {
    return Json{{"kty", "RSA"}, {"use", "sig"}, {"alg", "RS256"}, {"kid", kid},
                {"n", component(OSSL_PKEY_PARAM_RSA_N)}, {"e", component(OSSL_PKEY_PARAM_RSA_E)}};
  }
  // Signs with SHA-256 and OpenSSL's default RSA padding, which is what RS256 means.
  std::string sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_.get());
    // The first call has no buffer and asks for the size; the second signs. A 2048-bit key gives
    // 256 bytes. The size is then set again from what was actually written.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    crypto::Bytes signature(size);
    EVP_DigestSign(ctx, signature.data(), &size, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    signature.resize(size);
    return crypto::b64url(signature);
  }

 private:
  // A JWK wants the number as big-endian bytes without leading zeros, in base64url. The usual
  // exponent 65537 becomes the bytes 01 00 01 and so "AQAB". OpenSSL allocates the number because
  // bn starts as null, and it must be freed here.
  std::string component(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), name, &bn);
    crypto::Bytes bytes(BN_num_bytes(bn));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    return crypto::b64url(bytes);
  }
  std::shared_ptr<EVP_PKEY> key_;
};

std::string b64(const Json& j) {
  const std::string text = j.dump();
  return crypto::b64url(crypto::Bytes(text.begin(), text.end()));
}

// Joins header, claims and signature with dots. A null key leaves the signature empty but keeps
// the final dot, the shape of an unsigned token.
std::string jws(const Json& header, const Json& claims, const RsaKey* key) {
  const std::string signed_part = b64(header) + "." + b64(claims);
  return signed_part + "." + (key ? key->sign(signed_part) : "");
}

std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  std::string rest = url.substr(url.find('?') + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out[pair.substr(0, eq)] = web::percent_decode(pair.substr(eq + 1), true);
    rest = amp == std::string::npos ? "" : rest.substr(amp + 1);
  }
  return out;
}

class GoogleSignIn : public AdminFixture {
 public:
  // Signs with the key the provider publishes as k1. It is public because the case table's lambdas
  // call it through a GoogleSignIn reference, where a protected member would be out of reach.
  std::string good(Json& claims) { return jws({{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}, claims, &key_); }

 protected:
  // Sets up the provider's answers before any test starts the application. Discovery and keys are
  // fixed text, while the token answer is a function, because each sign-in brings a different ID
  // token.
  void SetUp() override {
    issuer_ = provider_.base_url();
    provider_.answer("/.well-known/openid-configuration",
                     fakes::HttpsAnswer{200, {{"Content-Type", "application/json"}},
                                        Json{{"issuer", issuer_},
                                             {"authorization_endpoint", issuer_ + "/authorize"},
                                             {"token_endpoint", issuer_ + "/token"},
                                             {"jwks_uri", issuer_ + "/jwks"}}.dump()});
    provider_.answer("/jwks", fakes::HttpsAnswer{200, {{"Content-Type", "application/json"}},
                                                 Json{{"keys", Json::array({key_.jwk("k1")})}}.dump()});
    provider_.answer("/token", std::function<fakes::HttpsAnswer()>([this] {
      // The provider may answer on a thread of its own, so the token is read under the same lock
      // that sign_in writes it under.
      std::lock_guard lock(mutex_);
      return fakes::HttpsAnswer{200, {{"Content-Type", "application/json"}},
                                Json{{"access_token", "at"}, {"id_token", id_token_}}.dump()};
    }));
    session_cookie_ = "__Host-mirvo_admin";
  }

  AdminConfig google_config() {
    AdminConfig config = plain_config();
    config.base_url = "https://admin.example.test";
    config.session_secret = std::string(40, 'k');
    config.google_client_id = kClientId;
    config.google_client_secret = "shh";
    config.google_sub = kSub;
    config.allowed_email = kEmail;
    // Must equal the issuer in the discovery answer and in the claims, all taken from the
    // provider's base URL.
    config.issuer = issuer_;
    // Points the client at the fake provider's own certificate authority, which no system store
    // knows.
    config.ca_file = provider_.ca_file().string();
    return config;
  }

  // Starts a sign-in, lets the provider answer with the token that `make` builds from the claims
  // a good token has, and returns the callback's answer.
  web::Response sign_in(const std::function<std::string(Json& claims)>& make) {
    // Leaves the handshake cookie in the jar, from where the callback request sends it back.
    auto start = get("/admin/auth/google");
    EXPECT_EQ(start.status, 302) << start.body;
    const std::string location = start.header("Location").value_or("");
    EXPECT_EQ(location.rfind(issuer_ + "/authorize?", 0), 0u) << location;
    request_ = query_of(location);
    // Token times come from the fixture's clock, the one the application also uses, so moving that
    // clock ages both together.
    const auto at = static_cast<std::int64_t>(clock_.wall_seconds());
    Json claims{{"iss", issuer_}, {"aud", kClientId}, {"sub", kSub}, {"email", kEmail},
                {"email_verified", true}, {"nonce", request_["nonce"]}, {"iat", at}, {"exp", at + 3600},
                {"auth_time", at - 10}};
    {
      std::lock_guard lock(mutex_);
      // Runs after the redirect and before the callback, so a test can use it to change the cookie
      // jar or the clock as well as the claims. The block ends before the callback: the token
      // endpoint takes the same lock, and holding it there would block both sides.
      id_token_ = make(claims);
    }
    return get("/admin/auth/callback?code=the-code&state=" + request_["state"]);
  }
  fakes::FakeHttps provider_;
  std::string issuer_;
  RsaKey key_;
  // Guards id_token_, which the test writes and the provider's token answer reads.
  std::mutex mutex_;
  std::string id_token_;
  // The decoded parameters of the latest authorization request, kept so that tests can inspect
  // them after sign_in returns.
  std::map<std::string, std::string> request_;
};

TEST_F(GoogleSignIn, AcceptedTokenIssuesAVerifiedSessionWithPkce) {
  start(google_config());
  EXPECT_EQ(json(get("/admin/auth/status"))["google_available"], true);
  // The configured address is all lower case, so acceptance shows that letter case in the email is
  // disregarded.
  auto r = sign_in([this](Json& c) { c["email"] = "OPS@Example.test"; return good(c); });
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.header("Location"), "/admin");
  bool secure_session = false;
  // Walks all headers because the response may set several cookies. Browsers accept the __Host-
  // prefix only together with Secure and Path=/, so both are checked.
  for (const auto& [name, value] : r.headers) {
    if (name == "Set-Cookie" && value.rfind("__Host-mirvo_admin=", 0) == 0) {
      secure_session = value.find("Secure") != std::string::npos && value.find("Path=/") != std::string::npos;
    }
  }
  EXPECT_TRUE(secure_session);
  EXPECT_FALSE(jar_.count("mirvo_admin_oidc"));  // the handshake is emptied

  // The authorization request and the code exchange as the provider saw them.
  EXPECT_EQ(request_["response_type"], "code");
  EXPECT_EQ(request_["client_id"], kClientId);
  EXPECT_EQ(request_["redirect_uri"], "https://admin.example.test/admin/auth/callback");
  EXPECT_EQ(request_["scope"], "openid email");
  EXPECT_EQ(request_["code_challenge_method"], "S256");
  EXPECT_EQ(request_["prompt"], "select_account");
  EXPECT_EQ(request_["max_age"], "300");
  // The exchange is a form body; the added question mark gives it the shape query_of expects.
  const auto exchange = query_of("?" + provider_.last_body("/token"));
  EXPECT_EQ(exchange.at("grant_type"), "authorization_code");
  EXPECT_EQ(exchange.at("code"), "the-code");
  // Recomputes the challenge from the verifier sent to the token endpoint. It must match the one
  // sent earlier with the authorization request, which ties the two steps together.
  EXPECT_EQ(pkce_challenge(exchange.at("code_verifier")), request_["code_challenge"]);

  const auto session = json(get("/api/admin/session"));
  EXPECT_EQ(session["identity_verified"], true);
  EXPECT_EQ(session["identity_label"], "Google本人認証済み");
  EXPECT_EQ(last_audit()["action"], "auth.login");
  // The audit row holds a 16-character prefix of the subject's digest, not the subject itself.
  EXPECT_EQ(last_audit()["actor"], "google:" + digest(kSub).substr(0, 16));
}

TEST_F(GoogleSignIn, EveryBadTokenIsRefusedAndAudited) {
  // A valid key that the provider never publishes, for signatures that are well formed but do not
  // match.
  RsaKey other;
  struct Case {
    const char* name;
    // Receives the fixture as a parameter, so the table's lambdas need no capture of the test
    // object.
    std::function<std::string(GoogleSignIn&, Json&)> make;
  };
  // Most cases spoil one property of an otherwise good token, so the refusal points at that check.
  // The stale auth_time is 301 seconds old, one more than the max_age of 300 in the authorization
  // request.
  const std::vector<Case> cases = {
      {"expired", [](GoogleSignIn& t, Json& c) { c["exp"] = c["iat"].get<std::int64_t>() - 1; return t.good(c); }},
      {"wrong nonce", [](GoogleSignIn& t, Json& c) { c["nonce"] = "another"; return t.good(c); }},
      {"wrong audience", [](GoogleSignIn& t, Json& c) { c["aud"] = "someone-else"; return t.good(c); }},
      {"several audiences, azp another", [](GoogleSignIn& t, Json& c) {
         // The audience list does contain this client, so it is the azp naming another party that
         // must cause the refusal.
         c["aud"] = Json::array({kClientId, "x"});
         c["azp"] = "x";
         return t.good(c);
       }},
      {"wrong issuer", [](GoogleSignIn& t, Json& c) { c["iss"] = "https://accounts.example.org"; return t.good(c); }},
      {"another key", [&other](GoogleSignIn&, Json& c) { return jws({{"alg", "RS256"}, {"kid", "k1"}}, c, &other); }},
      {"unknown kid", [&other](GoogleSignIn&, Json& c) { return jws({{"alg", "RS256"}, {"kid", "k9"}}, c, &other); }},
      {"alg none", [](GoogleSignIn&, Json& c) { return jws({{"alg", "none"}, {"kid", "k1"}}, c, nullptr); }},
      {"alg HS256", [](GoogleSignIn&, Json& c) {
         // The HMAC is correctly computed over the token, keyed with the key's public name, so a
         // refusal cannot be blamed on a malformed token.
         const std::string part = b64({{"alg", "HS256"}, {"kid", "k1"}}) + "." + b64(c);
         return part + "." + crypto::b64url(crypto::hmac_sha256(crypto::bytes_of("k1"), crypto::bytes_of(part)));
       }},
      {"claims altered after signing", [](GoogleSignIn& t, Json& c) {
         std::string token = t.good(c);
         Json changed = c;
         changed["sub"] = "someone";
         const auto dot = token.find('.');
         // Keeps the header and the signature and replaces the middle: "h.c.s" becomes "h.", the
         // new claims and ".s". The signature then covers claims that are no longer there.
         return token.substr(0, dot + 1) + b64(changed) + token.substr(token.rfind('.'));
       }},
      {"email_verified as text", [](GoogleSignIn& t, Json& c) { c["email_verified"] = "true"; return t.good(c); }},
      {"email_verified missing", [](GoogleSignIn& t, Json& c) { c.erase("email_verified"); return t.good(c); }},
      {"another email", [](GoogleSignIn& t, Json& c) { c["email"] = "intruder@example.test"; return t.good(c); }},
      {"auth_time 301 s old", [](GoogleSignIn& t, Json& c) { c["auth_time"] = c["iat"].get<std::int64_t>() - 301; return t.good(c); }},
      {"auth_time 61 s ahead", [](GoogleSignIn& t, Json& c) { c["auth_time"] = c["iat"].get<std::int64_t>() + 61; return t.good(c); }},
      {"auth_time as text", [](GoogleSignIn& t, Json& c) { c["auth_time"] = std::to_string(c["iat"].get<std::int64_t>()); return t.good(c); }},
      {"another subject", [](GoogleSignIn& t, Json& c) { c["sub"] = "999"; return t.good(c); }},
      {"not a token", [](GoogleSignIn&, Json&) { return std::string("garbage"); }},
  };
  start(google_config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sign_in([&](Json& claims) { return c.make(*this, claims); });
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(detail(r), "運営者の本人認証と権限確認が必要です");
    EXPECT_EQ(last_audit()["action"], "auth.rejected");
    EXPECT_EQ(last_audit()["actor"], "anonymous");
    // A refusal empties the handshake cookie too, so the next case begins with a fresh one.
    EXPECT_FALSE(jar_.count("mirvo_admin_oidc"));
    EXPECT_FALSE(jar_.count("__Host-mirvo_admin"));
  }
  // Equality with the number of cases means that each refusal left exactly one audit row.
  EXPECT_EQ(audit_count("auth.rejected"), cases.size());
  EXPECT_EQ(audit_count("auth.login"), 0u);
}

TEST_F(GoogleSignIn, PrincipalMustStayEnabledWithItsStoredEmail) {
  start(google_config());
  service_->store().db([](db::Connection& c) { c.exec("UPDATE principals SET enabled = 0"); });
  EXPECT_EQ(sign_in([this](Json& c) { return good(c); }).status, 403);

  // A row stored with another address is never updated at start, and denies sign-in.
  service_->store().db([](db::Connection& c) { c.exec("UPDATE principals SET enabled = 1, email = 'old@example.test'"); });
  service_.reset();
  start(google_config());
  EXPECT_EQ(sign_in([this](Json& c) { return good(c); }).status, 403);
  // Sign-in works again without a restart, so the stored row is read at sign-in and not just once
  // at start.
  service_->store().db([](db::Connection& c) { c.exec("UPDATE principals SET email = ?", {kEmail}); });
  EXPECT_EQ(sign_in([this](Json& c) { return good(c); }).status, 303);
  // Disabling the principal ends the session's access on its next request.
  service_->store().db([](db::Connection& c) { c.exec("UPDATE principals SET enabled = 0"); });
  EXPECT_EQ(get("/api/admin/session").status, 403);
}

TEST_F(GoogleSignIn, HandshakeCookieMustBeIntactCurrentAndMatchTheState) {
  start(google_config());
  // Tampered cookie.
  auto tampered = sign_in([this](Json& c) {
    std::string& value = jar_["mirvo_admin_oidc"];
    // Changes one character to another that is certain to differ, between the redirect and the
    // callback.
    value[3] = value[3] == 'A' ? 'B' : 'A';
    return good(c);
  });
  EXPECT_EQ(tampered.status, 403);
  // Wrong state.
  get("/admin/auth/google");
  EXPECT_EQ(get("/admin/auth/callback?code=c&state=forged").status, 403);
  // Older than ten minutes.
  auto late = sign_in([this](Json& c) {
    // The cookie was sealed before this step and is now 601 seconds old. The claims below are
    // renewed so that the token itself stays current and the cookie's age is the sole reason to
    // refuse.
    clock_.advance(601);
    c["exp"] = static_cast<std::int64_t>(clock_.wall_seconds()) + 100;
    c["auth_time"] = static_cast<std::int64_t>(clock_.wall_seconds());
    return good(c);
  });
  EXPECT_EQ(late.status, 403);
  EXPECT_EQ(audit_count("auth.rejected"), 3u);
  // The handshake is checked before the code exchange, so the provider's token endpoint is never
  // contacted.
  EXPECT_EQ(provider_.hits("/token"), 0);  // no code was redeemed for any of them
}

TEST(HandshakeCookie, SealedValuesOpenOnlyUnderTheirKeyAndBeforeExpiry) {
  const auto key = crypto::bytes_of("0123456789abcdef0123456789abcdef");
  const Handshake h{"s", "n", "v", 1000};
  const std::string sealed = seal_handshake(h, key);
  ASSERT_TRUE(open_handshake(sealed, key, 999));
  EXPECT_EQ(open_handshake(sealed, key, 999)->verifier, "v");
  // The expiry is exclusive: the value sealed with 1000 opens at 999 and no longer at 1000.
  EXPECT_FALSE(open_handshake(sealed, key, 1000));
  // This key is also 32 bytes long, so the refusal comes from its content and not from its length.
  EXPECT_FALSE(open_handshake(sealed, crypto::bytes_of("another key of thirty-two bytes!"), 999));
  // Covers an empty value, a bare separator, an extra character at either end and the part before
  // the first dot alone. Each must give an empty result rather than throw.
  for (const std::string& bad : {std::string(""), std::string("."), sealed + "x", "x" + sealed,
                                 sealed.substr(0, sealed.find('.'))}) {
    EXPECT_FALSE(open_handshake(bad, key, 999)) << bad;
  }
}

TEST(Jwks, RefusesSetsWithoutUsableKeys) {
  RsaKey key;
  // A key of another type is skipped, not treated as an error, as long as one usable RSA key
  // remains.
  EXPECT_EQ(Jwks::parse(Json{{"keys", Json::array({key.jwk("a"), Json{{"kty", "oct"}, {"k", "AA"}}})}}.dump()).size(), 1u);
  Json enc = key.jwk("b");
  enc["use"] = "enc";
  // A bare array, an object without keys, a set whose one key is marked for encryption, and an RSA
  // key whose modulus is just three bytes long. None leaves a usable signing key.
  for (const std::string& bad : {std::string("[]"), std::string("{}"), Json{{"keys", Json::array({enc})}}.dump(),
                                 Json{{"keys", Json::array({Json{{"kty", "RSA"}, {"kid", "c"}, {"n", "AQAB"}, {"e", "AQAB"}}})}}.dump()}) {
    EXPECT_THROW(Jwks::parse(bad), TokenError) << bad;
  }
}

}  // namespace
}  // namespace fragtide::mirvo_admin::test
