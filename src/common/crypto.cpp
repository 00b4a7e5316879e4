/*
 * Wraps OpenSSL for random bytes, hashing, scrypt, HMAC and AES-256-GCM, and adds its own hex and
 * URL-safe Base64 conversions. A failing library call becomes an exception, while malformed text
 * gives an empty optional. Sealing writes nonce, ciphertext and tag into one buffer, and opening
 * splits that layout by size alone, so the two must change together.
 */
#include "common/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>
#include <stdexcept>
#include <string>

namespace fragtide::crypto {

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // The count is passed as an int, so n must not exceed INT_MAX; zero skips the call and gives an
  // empty result.
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source failed");
  return out;
}

Bytes sha256(std::string_view data) {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex(sha256(data)); }

Bytes scrypt(std::string_view password, const Bytes& salt, std::uint64_t n, std::uint32_t r,
             std::uint32_t p, std::size_t length) {
  // With N = 16384, r = 8 and p = 1, scrypt needs about 16 MiB and the limit below comes to about
  // 33 MiB. Parameters that OpenSSL rejects, such as an N that is not a power of two, end in the
  // exception.
  Bytes out(length);
  // maxmem must cover 128 * r * N plus the parallel blocks; leave generous headroom.
  const std::uint64_t maxmem = 128ULL * r * n * 2 + 128ULL * r * p + (1 << 20);
  if (EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, r, p, maxmem,
                     out.data(), out.size()) != 1)
    throw std::runtime_error("scrypt failed");
  return out;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (auto byte : b) {
    // High half first: 175 is 10 * 16 + 15 and gives "af".
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Accepts both letter cases. Empty text gives empty bytes; an odd length or a single wrong
// character rejects the whole text.
std::optional<Bytes> unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(s[2 * i]), lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64url(const Bytes& b) {
  std::string out;
  std::size_t i = 0;
  // Three bytes become four characters of six bits: 1, 2, 3 split into 0, 16, 8, 3 and give
  // "AQID". Writing the test as i + 2 avoids the unsigned wrap of size() - 2 on short input.
  for (; i + 2 < b.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the unused low bits zero. The
  // single byte 255 splits into 63 and 48, written "_w".
  if (b.size() - i == 1) {
    std::uint32_t v = b[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (b.size() - i == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

std::optional<Bytes> b64url_decode(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  // A lone character after the groups of four carries six bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return std::nullopt;
    // For "_w", acc becomes 63 * 64 + 48 = 4080 with 12 bits pending; shifting out the lowest 4
    // yields 255. Bits already written stay in acc until they shift off the top, hence the mask
    // below. Bits left at the end are dropped, so "_x" also decodes to 255.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Timing can reveal a difference in length, but not where the contents differ.
bool constant_time_equal(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Bytes hmac_sha256(ByteView key, ByteView data) {
  // OpenSSL refuses a null key pointer even with length 0; an empty key is a valid HMAC key.
  static const std::uint8_t kNoKey = 0;
  Bytes out(32);
  std::size_t length = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.empty() ? &kNoKey : key.data(),
                 key.size(), data.data(), data.size(), out.data(), out.size(), &length) ||
      length != out.size())
    throw std::runtime_error("HMAC-SHA-256 failed");
  return out;
}

bool hmac_sha256_verify(ByteView key, ByteView data, ByteView tag) {
  const Bytes expected = hmac_sha256(key, data);
  // The size is compared first because the comparison reads 32 bytes from tag.
  return tag.size() == expected.size() &&
         CRYPTO_memcmp(expected.data(), tag.data(), expected.size()) == 0;
}

namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

CipherContext new_context() {
  CipherContext ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-256-GCM: no cipher context");
  return ctx;
}

void check_key(ByteView key) {
  if (key.size() != kGcmKeySize)
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key, got " +
                                std::to_string(key.size()) + " bytes");
}

// EVP takes int lengths.
int evp_length(std::size_t size) {
  if (size > static_cast<std::size_t>(INT_MAX)) throw std::length_error("AES-256-GCM: input too large");
  return static_cast<int>(size);
}

}  // namespace

Bytes aes256gcm_seal(ByteView key, ByteView plaintext, ByteView associated) {
  check_key(key);
  // The random nonce starts the buffer and survives the resize; the pointers are taken afterwards
  // because resizing may move the data. A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, with the
  // body at offset 12 and the tag at 17.
  Bytes out = random_bytes(kGcmNonceSize);
  out.resize(kGcmNonceSize + plaintext.size() + kGcmTagSize);
  std::uint8_t* nonce = out.data();
  std::uint8_t* body = out.data() + kGcmNonceSize;
  std::uint8_t* tag = body + plaintext.size();

  auto ctx = new_context();
  int length = 0;
  bool ok = EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce, nullptr) == 1;
  // A null output marks the input as associated data, which GCM must receive before any plaintext.
  if (ok && !associated.empty())
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &length, associated.data(),
                           evp_length(associated.size())) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_EncryptUpdate(ctx.get(), body, &length, plaintext.data(),
                           evp_length(plaintext.size())) == 1;
  // GCM is a stream mode: the final step writes no further bytes.
  if (ok) ok = EVP_EncryptFinal_ex(ctx.get(), tag, &length) == 1;
  // The tag can be read only after the final step has completed it.
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                             tag) == 1;
  if (!ok) throw std::runtime_error("AES-256-GCM encryption failed");
  return out;
}

Bytes aes256gcm_open(ByteView key, ByteView sealed, ByteView associated) {
  check_key(key);
  // Keeps the size subtraction below from wrapping. Exactly 28 bytes is valid and holds an empty
  // plaintext.
  if (sealed.size() < kGcmNonceSize + kGcmTagSize)
    throw IntegrityError("sealed data too short: " + std::to_string(sealed.size()) +
                         " bytes, at least 28 expected");
  const ByteView nonce = sealed.first(kGcmNonceSize);
  const ByteView body = sealed.subspan(kGcmNonceSize, sealed.size() - kGcmNonceSize - kGcmTagSize);
  Bytes tag(sealed.end() - kGcmTagSize, sealed.end());  // the control call takes a writable buffer

  auto ctx = new_context();
  Bytes out(body.size());
  int length = 0;
  bool ok = EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr) == 1;
  if (ok && !associated.empty())
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &length, associated.data(),
                           evp_length(associated.size())) == 1;
  if (ok && !body.empty())
    ok = EVP_DecryptUpdate(ctx.get(), out.data(), &length, body.data(),
                           evp_length(body.size())) == 1;
  // The stored tag must be set before the final call, which compares it with the computed one.
  if (ok)
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize),
                             tag.data()) == 1;
  // Library failures stay a plain runtime_error. IntegrityError derives from it, so a caller that
  // treats bad data separately must catch IntegrityError first.
  if (!ok) throw std::runtime_error("AES-256-GCM decryption failed");
  // The tag is checked here; until it passes, the bytes in `out` are not to be trusted or kept.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + out.size(), &length) != 1) {
    // Wiped before the throw, so that unauthenticated plaintext does not linger in freed memory.
    OPENSSL_cleanse(out.data(), out.size());
    throw IntegrityError("sealed data failed authentication (wrong key, or altered data)");
  }
  return out;
}

}  // namespace fragtide::crypto
