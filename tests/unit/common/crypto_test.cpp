#include <gtest/gtest.h>

#include "common/crypto.hpp"

namespace fragtide::crypto {
namespace {

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914 scrypt test vector ("password", "NaCl", N=1024, r=8, p=16).
  Bytes salt{'N', 'a', 'C', 'l'};
  EXPECT_EQ(hex(scrypt("password", salt, 1024, 8, 16, 64)).substr(0, 32),
            "fdbabe1c9d3472007856e7190d01e9fe");
}

TEST(Crypto, Base64UrlRoundTripWithoutPadding) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 30u, 36u}) {
    Bytes data = random_bytes(n);
    std::string encoded = b64url(data);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(b64url_decode(encoded), data);
  }
  EXPECT_EQ(b64url(random_bytes(36)).size(), 48u);
  EXPECT_EQ(b64url(random_bytes(30)).size(), 40u);
  EXPECT_FALSE(b64url_decode("a+b/").has_value());
}

TEST(Crypto, HexAndConstantTimeCompare) {
  EXPECT_EQ(unhex("00ff10"), (Bytes{0, 255, 16}));
  EXPECT_FALSE(unhex("0g").has_value());
  EXPECT_FALSE(unhex("abc").has_value());
  EXPECT_TRUE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2}, Bytes{1, 3}));
  EXPECT_FALSE(constant_time_equal(Bytes{1}, Bytes{1, 2}));
}

}  // namespace
}  // namespace fragtide::crypto
