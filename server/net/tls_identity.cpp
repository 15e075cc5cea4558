#include "server/net/tls_identity.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace zantvelk {
namespace {

constexpr std::string_view INVALID_PREFIX = "invalid PKCS#12 identity: ";
// Nested SafeContents bags are legal; a real archive never nests deeply.
constexpr int MAX_BAG_DEPTH = 4;

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
struct AuthSafesFree {
  void operator()(STACK_OF(PKCS7) * s) const { sk_PKCS7_pop_free(s, PKCS7_free); }
};
struct SafeBagsFree {
  void operator()(STACK_OF(PKCS12_SAFEBAG) * s) const { sk_PKCS12_SAFEBAG_pop_free(s, PKCS12_SAFEBAG_free); }
};
struct P8InfoFree {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// Archives written by older tools encrypt with RC2 or 3DES from the legacy
// provider. Loading any provider explicitly stops the default one loading by
// itself, so both are loaded, once per process.
struct Providers {
  OSSL_PROVIDER* default_provider = nullptr;
  OSSL_PROVIDER* legacy_provider = nullptr;  // may be absent; modern archives still import
};
Providers providers;

void load_providers() {
  static const bool loaded = [] {
    providers.default_provider = OSSL_PROVIDER_load(nullptr, "default");
    providers.legacy_provider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_clear_error();
    // Left to OpenSSL's own clean-up at exit, the legacy provider's library
    // context outlives its module and is never freed; unload it first.
    std::atexit([] {
      if (providers.legacy_provider != nullptr) OSSL_PROVIDER_unload(providers.legacy_provider);
      if (providers.default_provider != nullptr) OSSL_PROVIDER_unload(providers.default_provider);
    });
    return true;
  }();
  (void)loaded;
}

// "library: reason", e.g. "PKCS12 routines: mac verify failure".
std::string error_code_text(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
  }
  const char* library = ERR_lib_error_string(code);
  return library != nullptr ? std::string(library) + ": " + reason : std::string(reason);
}

// The earliest queued OpenSSL error is the cause; the later ones only wrap it.
std::string openssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  return code != 0 ? error_code_text(code) : std::string(fallback);
}

std::string invalid(std::string_view detail) {
  return std::string(INVALID_PREFIX) + std::string(detail);
}

struct ArchiveContents {
  std::vector<X509Ptr> certificates;  // in archive order
  std::vector<EvpPkeyPtr> keys;
};

// Collects the certificates and keys of one SafeContents, decrypting shrouded
// keys with the password. Gives the error text of the first failure.
Result<void, std::string> collect_bags(const STACK_OF(PKCS12_SAFEBAG) * bags, const std::string& password,
                                       ArchiveContents& out, int depth) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    switch (PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag: {
        EVP_PKEY* key = EVP_PKCS82PKEY(PKCS12_SAFEBAG_get0_p8inf(bag));
        if (key == nullptr) return openssl_error_text("unreadable private key");
        out.keys.emplace_back(key);
        break;
      }
      case NID_pkcs8ShroudedKeyBag: {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8InfoFree> info(
            PKCS12_decrypt_skey(bag, password.c_str(), static_cast<int>(password.size())));
        if (!info) return openssl_error_text("private key decryption failed");
        EVP_PKEY* key = EVP_PKCS82PKEY(info.get());
        if (key == nullptr) return openssl_error_text("unreadable private key");
        out.keys.emplace_back(key);
        break;
      }
      case NID_certBag: {
        if (PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;  // e.g. SDSI certificates
        X509* cert = PKCS12_SAFEBAG_get1_cert(bag);
        if (cert == nullptr) return openssl_error_text("unreadable certificate");
        out.certificates.emplace_back(cert);
        break;
      }
      case NID_safeContentsBag: {
        if (depth >= MAX_BAG_DEPTH) return std::string("SafeContents nested too deeply");
        auto nested = collect_bags(PKCS12_SAFEBAG_get0_safes(bag), password, out, depth + 1);
        if (!nested) return nested.error();
        break;
      }
      default:
        break;  // CRL and secret bags carry nothing for an identity
    }
  }
  return {};
}

// The certificates of `candidates` that chain upwards from `leaf`, in order:
// each one's subject names the previous one's issuer and its key verifies the
// previous one's signature. Stops at a self-issued certificate or when no
// candidate fits; unrelated certificates are left where they are.
std::vector<X509Ptr> chain_from(X509* leaf, std::vector<X509Ptr>& candidates) {
  std::vector<X509Ptr> chain;
  X509* current = leaf;
  while (X509_check_issued(current, current) != X509_V_OK) {
    X509Ptr* issuer = nullptr;
    for (auto& candidate : candidates) {
      if (!candidate || candidate.get() == current) continue;
      if (X509_check_issued(candidate.get(), current) != X509_V_OK) continue;
      EVP_PKEY* key = X509_get0_pubkey(candidate.get());
      if (key == nullptr || X509_verify(current, key) != 1) continue;
      issuer = &candidate;
      break;
    }
    if (issuer == nullptr) break;
    chain.push_back(std::move(*issuer));  // taken out, so no certificate is used twice
    current = chain.back().get();
  }
  ERR_clear_error();  // failed checks may have queued errors
  return chain;
}

}  // namespace

Result<TlsIdentity, std::string> import_tls_identity(std::span<const std::uint8_t> archive,
                                                     const std::string& password) {
  load_providers();
  ERR_clear_error();

  const unsigned char* cursor = archive.data();
  std::unique_ptr<PKCS12, Pkcs12Free> p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(archive.size())));
  if (!p12) return invalid(openssl_error_text("not a PKCS#12 archive"));

  // The password is used as given, once: PKCS12_parse would also try a missing
  // password when it is empty, which is a different key derivation.
  const char* pass = password.c_str();
  const int pass_len = static_cast<int>(password.size());
  if (PKCS12_mac_present(p12.get()) && PKCS12_verify_mac(p12.get(), pass, pass_len) != 1) {
    // A wrong password leaves no error of its own in the queue.
    return invalid(openssl_error_text(error_code_text(ERR_PACK(ERR_LIB_PKCS12, 0, PKCS12_R_MAC_VERIFY_FAILURE))));
  }

  std::unique_ptr<STACK_OF(PKCS7), AuthSafesFree> safes(PKCS12_unpack_authsafes(p12.get()));
  if (!safes) return invalid(openssl_error_text("unreadable PKCS#12 contents"));

  ArchiveContents contents;
  for (int i = 0; i < sk_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes.get(), i);
    std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), SafeBagsFree> bags;
    if (PKCS7_type_is_data(safe)) {
      bags.reset(PKCS12_unpack_p7data(safe));
    } else if (PKCS7_type_is_encrypted(safe)) {
      bags.reset(PKCS12_unpack_p7encdata(safe, pass, pass_len));
    } else {
      continue;  // public-key enveloped safes are not used for identities
    }
    if (!bags) return invalid(openssl_error_text("unreadable PKCS#12 contents"));
    auto collected = collect_bags(bags.get(), password, contents, 0);
    if (!collected) return invalid(collected.error());
  }

  // First certificate, in archive order, whose key is in the archive: a CA
  // certificate listed before the server's own carries no key and is skipped.
  for (std::size_t c = 0; c < contents.certificates.size(); ++c) {
    for (auto& key : contents.keys) {
      if (X509_check_private_key(contents.certificates[c].get(), key.get()) != 1) continue;
      TlsIdentity identity;
      identity.certificate = std::move(contents.certificates[c]);
      identity.private_key = std::move(key);
      identity.chain = chain_from(identity.certificate.get(), contents.certificates);
      ERR_clear_error();  // mismatches tried before this one queued errors
      return identity;
    }
  }
  ERR_clear_error();
  return invalid(NO_IDENTITY_TEXT);
}

Result<SecureAcceptor, std::string> build_secure_acceptor(const TlsIdentity& identity) {
  load_providers();
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
  if (raw == nullptr) return invalid(openssl_error_text("cannot create TLS context"));
  // Owned by the context from here on, whatever happens below.
  auto context = std::make_shared<TlsContext>(raw);

  bool ok = SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(raw, identity.certificate.get()) == 1 &&
            SSL_CTX_use_PrivateKey(raw, identity.private_key.get()) == 1;
  for (const auto& cert : identity.chain) {
    ok = ok && SSL_CTX_add1_chain_cert(raw, cert.get()) == 1;
  }
  if (!ok) return invalid(openssl_error_text("certificate or key not usable for TLS"));
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);  // no client certificate is asked for
  return context;
}

Result<SecureAcceptor, std::string> load_tls_identity(const std::string& pfx_path,
                                                      const std::string& password) {
  auto read_failure = [&](int error) {
    return "failed to read --tls-pfx " + pfx_path + ": " + std::strerror(error);
  };
  int fd = ::open(pfx_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return read_failure(errno);

  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[16384];
  int error = 0;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > MAX_IDENTITY_FILE_SIZE) {
      error = EFBIG;
      break;
    }
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  ::close(fd);  // the file is not kept open
  OPENSSL_cleanse(chunk, sizeof chunk);
  if (error != 0) return read_failure(error);

  auto identity = import_tls_identity(bytes, password);
  OPENSSL_cleanse(bytes.data(), bytes.size());  // the archive holds the private key
  if (!identity) return identity.error();
  return build_secure_acceptor(*identity);
}

std::optional<std::int64_t> certificate_expiry(const TlsContext& context) {
  if (!context) return std::nullopt;
  X509* certificate = SSL_CTX_get0_certificate(context.native_handle());
  const ASN1_TIME* not_after = certificate ? X509_get0_notAfter(certificate) : nullptr;
  std::tm parts{};
  if (!not_after || ASN1_TIME_to_tm(not_after, &parts) != 1) return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&parts));
}

}  // namespace zantvelk
