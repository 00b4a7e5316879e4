#pragma once
// The OpenID Connect client of the admin service: discovery under the configured issuer, the
// authorization request (code flow, PKCE S256, nonce), the code exchange at the token endpoint
// and the checks that make the returned ID token an identity (signature by a key of the
// provider's JWKS, issuer, audience, expiry, nonce). Every call to the provider is one blocking
// HTTPS request with a 10-second bound; nothing is cached, so a key rotation is seen at once.
// Stateless: safe from any thread.
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/errors.hpp"
#include "mirvo_admin/handshake_cookie.hpp"

namespace fragtide::mirvo_admin {

// Any failure of discovery, exchange or ID token checks; the message names the check only.
class OidcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct OidcSettings {
  std::string issuer;
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;
  std::string ca_file;  // extra trust anchors; empty: the system's store only
  std::chrono::milliseconds timeout{10000};
};

struct ProviderEndpoints {
  std::string authorization;
  std::string token;
  std::string jwks;
};

// The S256 code challenge of a PKCE verifier: base64url(SHA-256(verifier)).
std::string pkce_challenge(const std::string& verifier);
// application/x-www-form-urlencoded / query component encoding.
std::string form_encode(std::string_view text);

class OidcClient {
 public:
  explicit OidcClient(OidcSettings settings) : settings_(std::move(settings)) {}

  // Reads the discovery document; its issuer must be the configured one and every endpoint an
  // https URL.
  ProviderEndpoints discover() const;
  // The address of the provider's authorization endpoint for this pending sign-in (scope
  // "openid email", prompt select_account, max_age 300).
  std::string authorization_url(const Handshake& handshake) const;
  // Redeems the code with the client credentials and the PKCE verifier, and returns the claims
  // of the ID token once its signature, iss, aud (and azp), exp and nonce hold at `now`.
  Json redeem(const std::string& code, const Handshake& handshake, std::int64_t now) const;

 private:
  std::string fetch(const std::string& url) const;

  OidcSettings settings_;
};

}  // namespace fragtide::mirvo_admin
