#pragma once
// The signed cookie that carries a pending OpenID sign-in (state, nonce, PKCE verifier) from the
// redirect to the provider back to the callback. Form: base64url(JSON) "." base64url(HMAC-SHA-256
// of the first part). Tamper-evident, not secret: it holds nothing the provider does not see,
// except the verifier, which is useless without the code the provider hands only to the browser
// that started the sign-in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/crypto.hpp"

namespace fragtide::mirvo_admin {

struct Handshake {
  std::string state;
  std::string nonce;
  std::string verifier;
  std::int64_t expires_at = 0;  // epoch seconds
};

inline constexpr std::int64_t kHandshakeLifetime = 600;
inline constexpr std::string_view kHandshakeCookie = "mirvo_admin_oidc";

std::string seal_handshake(const Handshake& handshake, crypto::ByteView key);
// nullopt for anything seal_handshake did not make under this key, or once expires_at is not
// later than now.
std::optional<Handshake> open_handshake(std::string_view value, crypto::ByteView key, std::int64_t now);

}  // namespace fragtide::mirvo_admin
