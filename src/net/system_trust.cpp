/*
 * Fills an OpenSSL trust store with the platform's root certificates, added one by one from the
 * Windows ROOT store, or read through OpenSSL's default paths elsewhere.
 */
#include "net/system_trust.hpp"

#ifdef _WIN32
#include <windows.h>
// clang-format off
#include <wincrypt.h>
// clang-format on
#include <openssl/x509.h>
#endif

namespace fragtide::net {

#ifdef _WIN32

bool add_system_roots(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (!roots) return false;
  int added = 0;
  const CERT_CONTEXT* cert = nullptr;
  // Passing the previous certificate back frees it, so none is left over when the loop ends.
  while ((cert = CertEnumCertificatesInStore(roots, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x509) continue;
    // A certificate already in the store is not an error.
    if (X509_STORE_add_cert(store, x509) == 1) ++added;
    // The store keeps its own reference, so ours is dropped either way.
    X509_free(x509);
  }
  CertCloseStore(roots, 0);
  return added > 0;
}

#else

bool add_system_roots(SSL_CTX* context) { return SSL_CTX_set_default_verify_paths(context) == 1; }

#endif

}  // namespace fragtide::net
