// Fuzz target for the admin service's ID token and key set readers. The first byte chooses: a key
// set document read by Jwks::parse, or a token checked against a key set of one key made at start.
// Beyond "no crash": a refused input is always a TokenError (never another failure that would
// become a 500), and no token passes the signature check, since none of them is signed by the
// key (an RS256 signature cannot be found by mutation).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "fuzz_support.hpp"
#include "mirvo_admin/id_token.hpp"

namespace {

using namespace fragtide;
using fuzz::require;

std::string component(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  crypto::Bytes bytes(BN_num_bytes(bn));
  BN_bn2bin(bn, bytes.data());
  BN_free(bn);
  return crypto::b64url(bytes);
}

const mirvo_admin::Jwks& keys() {
  static const mirvo_admin::Jwks set = [] {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    const std::string doc = R"({"keys":[{"kty":"RSA","kid":"k1","use":"sig","alg":"RS256","n":")" +
                            component(key, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
                            component(key, OSSL_PKEY_PARAM_RSA_E) + R"("}]})";
    EVP_PKEY_free(key);
    return mirvo_admin::Jwks::parse(doc);
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    try {
      const auto set = mirvo_admin::Jwks::parse(input);
      require(set.size() > 0, "a key set that parses holds a key");
    } catch (const mirvo_admin::TokenError&) {
    } catch (...) {
      require(false, "a bad key set is refused with TokenError only");
    }
  } else {
    try {
      mirvo_admin::verify_jws(input, keys());
      require(false, "no unsigned token passes");
    } catch (const mirvo_admin::TokenError&) {
    } catch (...) {
      require(false, "a bad token is refused with TokenError only");
    }
  }
  return 0;
}
