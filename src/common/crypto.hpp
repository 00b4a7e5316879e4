#pragma once
// Cryptographic primitives over OpenSSL.
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fragtide::crypto {

using Bytes = std::vector<std::uint8_t>;
// Read-only bytes of any source; Bytes converts on its own, text through bytes_of.
using ByteView = std::span<const std::uint8_t>;
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sealed bytes that cannot be opened: too short to be sealed data, or failing the authentication
// tag (wrong key, or altered bytes or associated data). Nothing of the content is revealed.
class IntegrityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Bytes random_bytes(std::size_t n);
std::string sha256_hex(std::string_view data);
Bytes sha256(std::string_view data);
Bytes scrypt(std::string_view password, const Bytes& salt, std::uint64_t n, std::uint32_t r,
             std::uint32_t p, std::size_t length);
std::string hex(const Bytes& b);
std::optional<Bytes> unhex(std::string_view s);
// URL-safe Base64 without padding.
std::string b64url(const Bytes& b);
std::optional<Bytes> b64url_decode(std::string_view s);
bool constant_time_equal(const Bytes& a, const Bytes& b);
bool constant_time_equal(std::string_view a, std::string_view b);

// HMAC-SHA-256 (32 bytes) of data under key; a key of any length, as RFC 2104 allows.
Bytes hmac_sha256(ByteView key, ByteView data);
// True when tag is the HMAC-SHA-256 of data under key, compared in constant time.
bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag);

// AES-256-GCM. The sealed form is nonce (12 random bytes, fresh for every seal) + ciphertext +
// tag (16 bytes); associated data is authenticated, not stored. The key must be 32 bytes
// (std::invalid_argument otherwise). open throws IntegrityError for anything seal did not make
// under this key and associated data.
inline constexpr std::size_t kGcmKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
Bytes aes256gcm_seal(ByteView key, ByteView plaintext, ByteView associated = {});
Bytes aes256gcm_open(ByteView key, ByteView sealed, ByteView associated = {});

}  // namespace fragtide::crypto
