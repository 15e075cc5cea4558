#pragma once
// A shared OpenSSL context (SSL_CTX): the server's acceptor settings, or a
// client's. Copies share one context; every connection made from it holds its
// own reference, so the context outlives the last connection that uses it.

#include <memory>

typedef struct ssl_ctx_st SSL_CTX;

namespace zantvelk {

class TlsContext {
 public:
  // Takes ownership of `context` (may be null: then the TlsContext is empty).
  explicit TlsContext(SSL_CTX* context);

  // A context for the server or client side, with OpenSSL's defaults; empty
  // when OpenSSL cannot make one.
  static TlsContext server();
  static TlsContext client();

  SSL_CTX* native_handle() const { return context_.get(); }
  explicit operator bool() const { return context_ != nullptr; }

 private:
  std::shared_ptr<SSL_CTX> context_;
};

}  // namespace zantvelk
