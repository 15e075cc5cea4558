/*
 * Creates OpenSSL contexts and ties their release to the last shared owner.
 */
#include "server/net/tls_context.hpp"

#include <openssl/ssl.h>

namespace zantvelk {

TlsContext::TlsContext(SSL_CTX* context) : context_(context, [](SSL_CTX* c) { SSL_CTX_free(c); }) {
  // Drops the control block that shared_ptr allocates even for null.
  if (context == nullptr) context_.reset();
}

TlsContext TlsContext::server() { return TlsContext(SSL_CTX_new(TLS_server_method())); }

TlsContext TlsContext::client() { return TlsContext(SSL_CTX_new(TLS_client_method())); }

}  // namespace zantvelk
