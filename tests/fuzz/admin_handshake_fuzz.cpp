// Fuzz target for the signed sign-in handshake cookie. The first byte chooses: a cookie value of
// the fuzzer's own, or fields that are sealed and opened again. Beyond "no crash": no value opens
// that the service did not seal under the key (an HMAC-SHA-256 tag cannot be found by mutation),
// and a sealed value of text fields opens to exactly its fields until its expiry, and never after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "mirvo_admin/handshake_cookie.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fragtide;
  using fuzz::require;
  static const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const auto key = crypto::bytes_of(kKey);
  if (size == 0) return 0;
  FuzzedDataProvider in(data + 1, size - 1);
  if (data[0] & 1) {
    const std::string value = in.ConsumeRemainingBytesAsString();
    require(!mirvo_admin::open_handshake(value, key, 0), "an unsealed value never opens");
    return 0;
  }
  mirvo_admin::Handshake h;
  h.state = in.ConsumeRandomLengthString(64);
  h.nonce = in.ConsumeRandomLengthString(64);
  h.verifier = in.ConsumeRandomLengthString(64);
  h.expires_at = in.ConsumeIntegral<std::int32_t>();
  const std::int64_t now = in.ConsumeIntegral<std::int32_t>();
  const std::string sealed = mirvo_admin::seal_handshake(h, key);
  const auto opened = mirvo_admin::open_handshake(sealed, key, now);
  // The service seals URL-safe text only; bytes that are not UTF-8 cannot round-trip through JSON.
  const bool utf8 = text::is_valid_utf8(h.state) && text::is_valid_utf8(h.nonce) && text::is_valid_utf8(h.verifier);
  if (utf8 && now < h.expires_at && sealed.size() <= 2048) {
    require(opened && opened->state == h.state && opened->nonce == h.nonce && opened->verifier == h.verifier &&
                opened->expires_at == h.expires_at,
            "a sealed value opens to its fields before expiry");
  } else if (now >= h.expires_at) {
    require(!opened, "an expired value never opens");
  }
  return 0;
}
