#pragma once
// Cryptographic primitives over OpenSSL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fragtide::crypto {

using Bytes = std::vector<std::uint8_t>;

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

}  // namespace fragtide::crypto
