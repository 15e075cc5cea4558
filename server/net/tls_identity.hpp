#pragma once
// The server's TLS identity: one certificate and its private key from a PKCS#12
// archive, and the server-side TLS configuration built from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "proto/packet.hpp"
#include "server/net/tls_context.hpp"

namespace zantvelk {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

struct TlsIdentity {
  X509Ptr certificate;
  EvpPkeyPtr private_key;
  // The archive's certificates that chain upwards from `certificate` (each the
  // issuer of the one before, by name and signature), leaf-most first.
  std::vector<X509Ptr> chain;
};

// Shared read-only by every connection; each handshake takes its own reference.
using SecureAcceptor = std::shared_ptr<TlsContext>;

inline constexpr std::string_view NO_IDENTITY_TEXT = "No identity found in PKCS #12 archive";

// Identity files are a few kilobytes; anything far larger is not one.
inline constexpr std::size_t MAX_IDENTITY_FILE_SIZE = 16 * 1024 * 1024;

// Imports a DER PKCS#12 archive with `password` (empty text is a password too;
// it is tried once) and takes the first certificate, in archive order, whose
// private key is present and matches it, with the certificates that chain from
// it; the rest of the archive is ignored. The error is the whole console line.
Result<TlsIdentity, std::string> import_tls_identity(std::span<const std::uint8_t> archive,
                                                     const std::string& password);

// Server side: the identity's certificate and key, its chain, TLS 1.2 at
// least, no client certificate, OpenSSL's defaults otherwise.
Result<SecureAcceptor, std::string> build_secure_acceptor(const TlsIdentity& identity);

// Reads `pfx_path` whole, imports it and builds the acceptor. The error is the
// whole console line ("failed to read --tls-pfx ..." or "invalid PKCS#12 identity: ...").
Result<SecureAcceptor, std::string> load_tls_identity(const std::string& pfx_path,
                                                      const std::string& password);

// When the certificate `context` presents expires (its notAfter), as Unix time;
// nothing when it has none or the time cannot be read.
std::optional<std::int64_t> certificate_expiry(const TlsContext& context);

}  // namespace zantvelk
