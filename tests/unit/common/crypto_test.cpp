/*
 * Checks the hashing, encoding, message authentication and encryption helpers against published
 * vectors and by round trips. Fixed vectors pin the exact output, which a round trip alone cannot
 * do, since two matching mistakes would cancel out. Random inputs then cover lengths and
 * freshness. The decoders report bad input with an empty optional, the tag check with false, and
 * opening sealed data with an IntegrityError, while a key of the wrong size is an
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/crypto.hpp"

namespace fragtide::crypto {
namespace {

TEST(Crypto, KnownVectors) {
  EXPECT_EQ(sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914 scrypt test vector ("password", "NaCl", N=1024, r=8, p=16).
  Bytes salt{'N', 'a', 'C', 'l'};
  // Derives 64 bytes but compares the first 32 hex digits, which are the first 16 bytes.
  EXPECT_EQ(hex(scrypt("password", salt, 1024, 8, 16, 64)).substr(0, 32),
            "fdbabe1c9d3472007856e7190d01e9fe");
}

TEST(Crypto, Base64UrlRoundTripWithoutPadding) {
  // Base64 works in groups of three bytes, so these lengths cover the empty input, remainders of
  // one and two bytes, and whole groups. With padding, the lengths 1 and 2 would end in "=".
  for (std::size_t n : {0u, 1u, 2u, 3u, 30u, 36u}) {
    Bytes data = random_bytes(n);
    std::string encoded = b64url(data);
    EXPECT_EQ(encoded.find('='), std::string::npos);
    EXPECT_EQ(b64url_decode(encoded), data);
  }
  // Whole groups turn three bytes into four characters: 36 / 3 * 4 = 48 and 30 / 3 * 4 = 40.
  EXPECT_EQ(b64url(random_bytes(36)).size(), 48u);
  EXPECT_EQ(b64url(random_bytes(30)).size(), 40u);
  // "+" and "/" belong to the standard alphabet; the URL form has "-" and "_" in their place, and
  // the decoder does not accept both.
  EXPECT_FALSE(b64url_decode("a+b/").has_value());
}

TEST(Crypto, HexAndConstantTimeCompare) {
  EXPECT_EQ(unhex("00ff10"), (Bytes{0, 255, 16}));
  // A character that is not a hex digit and an odd number of digits both give no value, not a
  // partly decoded result.
  EXPECT_FALSE(unhex("0g").has_value());
  EXPECT_FALSE(unhex("abc").has_value());
  EXPECT_TRUE(constant_time_equal(Bytes{1, 2}, Bytes{1, 2}));
  EXPECT_FALSE(constant_time_equal(Bytes{1, 2}, Bytes{1, 3}));
  // Different lengths compare unequal even though the shorter input is a prefix of the longer one.
  EXPECT_FALSE(constant_time_equal(Bytes{1}, Bytes{1, 2}));
}

// For vectors written in the tests: value() throws on a mistyped hex text, so the test fails
// instead of going on with wrong bytes.
Bytes from_hex(std::string_view text) { return unhex(text).value(); }
Bytes from_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// RFC 4231 test cases 1-4, 6 and 7 (case 5 checks a truncated output, which is not offered).
TEST(Hmac, Rfc4231Vectors) {
  const struct {
    Bytes key;
    Bytes data;
    const char* mac;
  } cases[] = {
      {Bytes(20, 0x0b), from_text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {from_text("Jefe"), from_text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Bytes(131, 0xaa), from_text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Bytes(131, 0xaa),
       from_text("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac);
    // The tag is passed as 32 raw bytes, not as the hex text compared above.
    EXPECT_TRUE(hmac_sha256_verify(c.key, c.data, from_hex(c.mac)));
  }
  // An empty key is a valid HMAC key.
  EXPECT_EQ(hex(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Hmac, VerifyRefusesAnyOtherTag) {
  const Bytes key = random_bytes(32);
  const auto data = bytes_of("ft_admin=operator");
  Bytes tag = hmac_sha256(key, data);
  EXPECT_TRUE(hmac_sha256_verify(key, data, tag));
  // The message differs in the case of its last letter alone.
  EXPECT_FALSE(hmac_sha256_verify(key, bytes_of("ft_admin=operatoR"), tag));
  EXPECT_FALSE(hmac_sha256_verify(random_bytes(32), data, tag));
  // The first 16 bytes of the right tag are not enough: verification compares the full length,
  // otherwise a shorter tag would be easier to guess. The empty tag below is the extreme case.
  EXPECT_FALSE(hmac_sha256_verify(key, data, ByteView(tag).first(16)));  // truncated tag
  EXPECT_FALSE(hmac_sha256_verify(key, data, {}));
  // Flips one bit in the last of the 32 bytes, so a comparison that stops early would miss it.
  tag[31] ^= 1;
  EXPECT_FALSE(hmac_sha256_verify(key, data, tag));
}

// The published AES-256-GCM known-answer vector with a 96-bit nonce, plaintext and associated
// data, given in the sealed layout nonce + ciphertext + tag.
TEST(AesGcm, OpensTheKnownVector) {
  const Bytes key = from_hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes associated = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The first line is the 12-byte nonce, the last the 16-byte tag, and the ciphertext lies
  // between. It is 60 bytes long, not a multiple of the 16-byte block, so a partial last block is
  // covered too.
  const Bytes sealed = from_hex(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  EXPECT_EQ(hex(aes256gcm_open(key, sealed, associated)),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  // Empty plaintext, zero key and nonce (test case 13): the sealed form is nonce + tag only.
  EXPECT_TRUE(aes256gcm_open(Bytes(32, 0), from_hex("000000000000000000000000"
                                                    "530f8afbc74536b9a963b4f1c4cb738b"))
                  .empty());
}

TEST(AesGcm, SealOpenRoundTripWithFreshNonces) {
  const Bytes key = random_bytes(kGcmKeySize);
  // Nothing, a single byte, exactly one AES block, and many blocks with a partial one at the end.
  for (std::size_t n : {0u, 1u, 16u, 1000u}) {
    const Bytes plaintext = random_bytes(n);
    const Bytes sealed = aes256gcm_seal(key, plaintext, bytes_of("record-7"));
    // GCM does not pad, so the sealed size is the plaintext size plus a fixed 28 bytes: 1000 bytes
    // become 1028.
    ASSERT_EQ(sealed.size(), kGcmNonceSize + n + kGcmTagSize);
    EXPECT_EQ(aes256gcm_open(key, sealed, bytes_of("record-7")), plaintext);
  }
  // The same input sealed twice differs from the nonce on.
  const Bytes a = aes256gcm_seal(key, bytes_of("same"));
  const Bytes b = aes256gcm_seal(key, bytes_of("same"));
  // Compares the nonces alone. Repeating a nonce under one key breaks GCM: it reveals the XOR of
  // the two plaintexts and lets tags be forged.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + kGcmNonceSize, b.begin()));
}

TEST(AesGcm, AnythingNotSealedUnderThisKeyAndContextIsRefused) {
  const Bytes key = random_bytes(kGcmKeySize);
  const Bytes sealed = aes256gcm_seal(key, bytes_of("{\"refresh_token\":\"abc\"}"), bytes_of("ctx"));
  // Only an IntegrityError counts as a refusal; any other exception escapes and fails the test.
  auto refused = [&](const Bytes& k, const Bytes& input, std::string_view associated) {
    try {
      aes256gcm_open(k, input, bytes_of(associated));
      return false;
    } catch (const IntegrityError&) {
      return true;
    }
  };
  // The unaltered input must open first, otherwise the refusals below could come from a mistake in
  // the setup.
  EXPECT_FALSE(refused(key, sealed, "ctx"));
  for (std::size_t i : {std::size_t{0}, kGcmNonceSize, sealed.size() - 1}) {  // nonce, body, tag
    Bytes altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_TRUE(refused(key, altered, "ctx")) << "byte " << i;
  }
  EXPECT_TRUE(refused(random_bytes(kGcmKeySize), sealed, "ctx"));
  EXPECT_TRUE(refused(key, sealed, "other"));
  // Empty associated data is a context like any other and does not switch the check off.
  EXPECT_TRUE(refused(key, sealed, ""));
  EXPECT_TRUE(refused(key, Bytes(sealed.begin(), sealed.end() - 1), "ctx"));  // truncated tag
  // One byte below the minimum of 12 + 16 = 28, so there is no room for a whole nonce and tag.
  EXPECT_TRUE(refused(key, Bytes(sealed.begin(), sealed.begin() + 27), "ctx"));  // shorter than nonce + tag
  EXPECT_TRUE(refused(key, {}, "ctx"));
  try {
    aes256gcm_open(key, Bytes(10), {});
    // Reached only if the call did not throw; without it the test would pass silently.
    ADD_FAILURE();
  } catch (const IntegrityError& e) {
    EXPECT_STREQ(e.what(), "sealed data too short: 10 bytes, at least 28 expected");
  }
  // 16 bytes would be a valid AES-128 key, but these functions accept 256-bit keys only. A wrong
  // key size is the caller's mistake and is kept apart from data that fails its check.
  EXPECT_THROW(aes256gcm_seal(Bytes(16), bytes_of("x")), std::invalid_argument);
  EXPECT_THROW(aes256gcm_open(Bytes(31), sealed), std::invalid_argument);
}

}  // namespace
}  // namespace fragtide::crypto
