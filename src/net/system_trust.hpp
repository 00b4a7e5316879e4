#pragma once
// The system's trusted root certificates for a TLS context of our own (OpenSSL): OpenSSL's default
// paths on Linux, the current user's and the machine's "ROOT" store on Windows, where OpenSSL has
// no paths of its own to look in.
#include <openssl/ssl.h>

namespace fragtide::net {

// Adds the system's roots to `context`'s trust store; false when none could be added.
bool add_system_roots(SSL_CTX* context);

}  // namespace fragtide::net
