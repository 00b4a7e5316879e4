/*
 * Turns a provider's published key set into OpenSSL public keys and verifies signed tokens with
 * them. Jwks::parse filters the entries and builds each key through rsa_key; verify_jws picks one
 * by the header's kid, checks the signature and only then decodes the claims. Refusals leave as
 * TokenError. Issuer, audience, expiry and nonce are not looked at here; the caller has to check
 * them.
 */
#include "mirvo_admin/id_token.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/crypto.hpp"
#include "common/json.hpp"

namespace fragtide::mirvo_admin {
namespace {

constexpr std::size_t kTokenLimit = 16 * 1024;
constexpr std::size_t kJwksLimit = 256 * 1024;
constexpr int kMinimumBits = 2048;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// JWK numbers are base64url over big-endian bytes, the order BN_bin2bn reads: "AQAB" decodes to 01
// 00 01, which is 65537. A missing, non-string, undecodable or empty member gives nullptr.
Bn big_number(const Json& member) {
  if (!member.is_string()) return nullptr;
  const auto bytes = crypto::b64url_decode(member.get<std::string>());
  if (!bytes || bytes->empty()) return nullptr;
  return Bn(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
}

// Returns nullptr instead of throwing, so that parse can pass over one bad entry and keep the
// rest. The builder refers to n and e until OSSL_PARAM_BLD_to_param has run, so both must stay
// alive up to there.
std::shared_ptr<EVP_PKEY> rsa_key(const Json& jwk) {
  Bn n = big_number(member(jwk, "n")), e = big_number(member(jwk, "e"));
  if (!n || !e) return nullptr;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  if (!build) return nullptr;
  OSSL_PARAM* params = nullptr;
  if (OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
      OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1) {
    params = OSSL_PARAM_BLD_to_param(build);
  }
  OSSL_PARAM_BLD_free(build);
  if (!params) return nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!key) return nullptr;
  // Ownership is taken before the size check, so a key that is too short is freed on the early
  // return.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  if (EVP_PKEY_get_bits(key) < kMinimumBits) return nullptr;
  return owned;
}

Json decode_part(std::string_view part, const char* what) {
  const auto bytes = crypto::b64url_decode(part);
  if (!bytes) throw TokenError(std::string("token ") + what + " is not base64url");
  auto json = parse_json(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!json || !json->is_object()) throw TokenError(std::string("token ") + what + " is not a JSON object");
  return std::move(*json);
}

}  // namespace

Jwks Jwks::parse(std::string_view text) {
  if (text.size() > kJwksLimit) throw TokenError("key set too large");
  const auto json = parse_json(text);
  if (!json || !json->is_object() || !member(*json, "keys").is_array()) throw TokenError("not a key set");
  Jwks set;
  for (const Json& jwk : member(*json, "keys")) {
    if (!jwk.is_object() || member(jwk, "kty") != "RSA" || !member(jwk, "kid").is_string()) continue;
    // "use" and "alg" are optional in a JWK: an entry without them is kept, and one that has them
    // must say "sig" and "RS256".
    if (has_member(jwk, "use") && member(jwk, "use") != "sig") continue;
    if (has_member(jwk, "alg") && member(jwk, "alg") != "RS256") continue;
    if (auto key = rsa_key(jwk)) set.keys_.push_back({member(jwk, "kid").get<std::string>(), std::move(key)});
  }
  if (set.keys_.empty()) throw TokenError("key set holds no usable key");
  return set;
}

// With duplicate kids the first entry wins. The pointer belongs to this Jwks and must not outlive
// it.
const EVP_PKEY* Jwks::find(std::string_view kid) const {
  for (const Key& k : keys_) {
    if (k.kid == kid) return k.key.get();
  }
  return nullptr;
}

Json verify_jws(std::string_view token, const Jwks& keys) {
  if (token.size() > kTokenLimit) throw TokenError("token too large");
  const auto first = token.find('.');
  // The token needs exactly two dots. For "aaa.bbb.ccc", first is 3 and second is 7: the header is
  // "aaa", the claims "bbb" and the signed part "aaa.bbb".
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    throw TokenError("token is not a compact JWS");
  }
  const Json header = decode_part(token.substr(0, first), "header");
  if (member(header, "alg") != "RS256") throw TokenError("token algorithm not accepted");
  if (!member(header, "kid").is_string()) throw TokenError("token names no key");
  // "crit" lists extensions a verifier must understand; none are implemented here, so its presence
  // alone refuses the token.
  if (has_member(header, "crit")) throw TokenError("token has critical extensions");
  const EVP_PKEY* key = keys.find(member(header, "kid").get<std::string>());
  if (!key) throw TokenError("token key not in the key set");
  const auto signature = crypto::b64url_decode(token.substr(second + 1));
  if (!signature || signature->empty()) throw TokenError("token signature is not base64url");

  // The signature covers the encoded text as sent, dot included, so it is checked over these bytes
  // and not over re-encoded JSON.
  const std::string_view signed_part = token.substr(0, second);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool valid = ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, const_cast<EVP_PKEY*>(key)) == 1 &&
               EVP_DigestVerify(ctx, signature->data(), signature->size(),
                                reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!valid) throw TokenError("token signature does not verify");
  return decode_part(token.substr(first + 1, second - first - 1), "claims");
}

}  // namespace fragtide::mirvo_admin
