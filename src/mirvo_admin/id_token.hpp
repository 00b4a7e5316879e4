#pragma once
// Signature checks of OpenID Connect ID tokens (compact JWS) against the provider's published
// keys (JWKS), over OpenSSL. Only RS256 with an RSA key of at least 2048 bits that the JWKS holds
// under the token's `kid` is accepted: "none", HMAC algorithms (which would make the public key
// a shared secret) and keys carried in the token itself are refused. Claims are returned only
// after the signature holds.
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace fragtide::mirvo_admin {

// Why a token or key set was refused; the message names the check, never token content.
class TokenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Jwks {
 public:
  // The RSA signing keys of a JWKS document ({"keys": [...]}); keys of other types or uses are
  // skipped. Throws TokenError when the document is not a key set or holds no usable key.
  static Jwks parse(std::string_view json);
  // The key published under kid, or nullptr.
  const EVP_PKEY* find(std::string_view kid) const;
  std::size_t size() const { return keys_.size(); }

 private:
  struct Key {
    std::string kid;
    std::shared_ptr<EVP_PKEY> key;
  };
  std::vector<Key> keys_;
};

// Checks the header (alg RS256, a kid) and the signature of a compact JWS, and returns its claims
// (a JSON object). Throws TokenError on any failure.
Json verify_jws(std::string_view token, const Jwks& keys);

}  // namespace fragtide::mirvo_admin
