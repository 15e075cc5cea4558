/*
 * Checks that load_tls_identity turns a PKCS#12 archive and password into a server-side TLS
 * context, or into an error text. Archives come from the openssl command through the test helpers,
 * or from write_archive_in_order when the certificate order or a mismatched key matters.
 * Successful loads are inspected through the native SSL_CTX for the leaf, the chain and the
 * protocol limits, and one test completes handshakes in memory. Failures are compared by their
 * text.
 */
#include "server/net/tls_identity.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include "tests/support/identity_files.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk {
namespace {

using test::KeyAndCertificate;

// Starts the errors about an archive that was read but can't be used. A file that can't be read is
// reported with different wording.
constexpr std::string_view INVALID = "invalid PKCS#12 identity: ";

std::string common_name(const X509* cert) {
  // Zeroed so that a subject without a common name gives an empty string, since OpenSSL then
  // leaves the buffer alone. Names over 255 characters would be cut.
  char buffer[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buffer, sizeof buffer);
  return buffer;
}

X509Ptr read_cert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  // The returned pointer owns the certificate, which doesn't depend on the BIO once parsed.
  X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

EvpPkeyPtr read_key(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// The openssl command always lists the keyed certificate first, so archives with
// another order are put together here, certificates in the order given.
std::string write_archive_in_order(const std::string& path, const std::vector<std::string>& cert_pems,
                                   const std::string& key_pem, const std::string& password) {
  STACK_OF(X509)* certs = sk_X509_new_null();
  // Owns the certificates. The stack holds borrowed pointers, so this vector must outlive the
  // PKCS12_create call.
  std::vector<X509Ptr> owned;
  for (const auto& pem : cert_pems) {
    owned.push_back(read_cert(pem));
    sk_X509_push(certs, owned.back().get());
  }
  auto key = read_key(key_pem);
  // No separate leaf is passed: OpenSSL would write it first and would refuse a key that doesn't
  // match it. Giving all certificates as extras keeps the caller's order and allows an archive
  // with a foreign key. The zeros select OpenSSL's defaults.
  PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, key.get(), nullptr, certs, 0, 0, 0, 0, 0);
  // Frees just the stack; the certificates still belong to the vector.
  sk_X509_free(certs);
  if (p12 == nullptr) return {};
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free below.
  int len = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  // The temporary stream closes at the end of the statement, so the file is complete when the path
  // is returned.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der), len);
  OPENSSL_free(der);
  return path;
}

class TlsIdentityTest : public ::testing::Test {
 protected:
  // Makes three identities for the suite: a CA, a leaf issued by it, and a stranger unrelated to
  // both. They are stored only after each one was created.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    const std::string d = dir_->path().string();
    auto ca = test::make_certificate(d, "ca");
    ASSERT_TRUE(ca);
    auto leaf = test::make_certificate(d, "leaf", &*ca);
    ASSERT_TRUE(leaf);
    auto stranger = test::make_certificate(d, "stranger");
    ASSERT_TRUE(stranger);
    ca_ = *ca;
    leaf_ = *leaf;
    stranger_ = *stranger;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string dir() { return dir_->path().string(); }

  static inline test::TempDir* dir_ = nullptr;
  static inline KeyAndCertificate ca_, leaf_, stranger_;
};

// Runs the same checks over archives that differ in encryption, password and certificate order,
// since none of these may change the resulting context.
TEST_F(TlsIdentityTest, ImportsEveryEncryptionAndPicksTheKeyedCertificate) {
  struct Case {
    const char* name;
    std::string archive;
    std::string password;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, std::optional<std::string> path, std::string password) {
    // A failure leaves only the lambda, so the remaining archives are still added and tested.
    ASSERT_TRUE(path) << name;
    cases.push_back({name, *path, std::move(password)});
  };
  // OpenSSL 3's default: PBES2 with AES-256-CBC, HMAC-SHA256.
  add("modern AES", test::export_pkcs12(dir(), "aes", leaf_, "s3cret", {ca_.cert_pem}), "s3cret");
  // RC2-40 certificates and 3DES key: needs the legacy provider.
  add("legacy RC2", test::export_pkcs12(dir(), "rc2", leaf_, "s3cret", {ca_.cert_pem}, {"-legacy"}),
      "s3cret");
  // Sets the key, certificate and MAC algorithms explicitly, so this archive doesn't depend on the
  // command's defaults.
  add("3DES", test::export_pkcs12(dir(), "des3", leaf_, "s3cret", {ca_.cert_pem},
                                  {"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"}),
      "s3cret");
  add("empty password", test::export_pkcs12(dir(), "nopass", leaf_, "", {ca_.cert_pem}), "");
  // A loader that simply took the first certificate would serve "ca" here; the key has to decide.
  add("CA without key listed first",
      write_archive_in_order(dir() + "/ca-first.p12", {ca_.cert_pem, leaf_.cert_pem}, leaf_.key_pem, "pw"),
      "pw");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acceptor = load_tls_identity(c.archive, c.password);
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
    SSL_CTX* ctx = (*acceptor)->native_handle();
    EXPECT_EQ(common_name(SSL_CTX_get0_certificate(ctx)), "leaf");

    // The context keeps ownership of the chain, so it is not freed here.
    STACK_OF(X509)* chain = nullptr;
    ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
    // The chain holds the issuers alone; the leaf is kept separately in the context.
    ASSERT_EQ(sk_X509_num(chain), 1);
    EXPECT_EQ(common_name(sk_X509_value(chain, 0)), "ca");

    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), 0);  // no maximum
    // Clients are not asked for a certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
  }
}

TEST_F(TlsIdentityTest, ChainHoldsOnlyTheIssuersAboveTheLeafInOrder) {
  // root -> inter -> leaf, plus an unrelated CA and a certificate that bears
  // the intermediate's name under another key: neither is sent.
  const std::string d = dir() + "/chain";
  const std::string impostor_dir = d + "/impostor";
  // Creates the chain directory and the one inside it. With its own directory the impostor can
  // also be called "inter" without sharing files with the real one.
  std::filesystem::create_directories(impostor_dir);
  auto root = test::make_certificate(d, "root");
  ASSERT_TRUE(root);
  auto inter = test::make_certificate(d, "inter", &*root);
  ASSERT_TRUE(inter);
  auto leaf = test::make_certificate(d, "leaf", &*inter);
  ASSERT_TRUE(leaf);
  auto impostor = test::make_certificate(impostor_dir, "inter");
  ASSERT_TRUE(impostor);
  // One file: the openssl command takes a single -certfile.
  const std::string bundle = d + "/others.pem";
  {
    std::ofstream out(bundle, std::ios::binary);
    // The order is chosen to mislead: the impostor stands before the real intermediate, so
    // matching by name alone would meet it first, and the root stands before the intermediate, so
    // copying the file order would give a wrong chain.
    for (const auto* pem : {&stranger_.cert_pem, &impostor->cert_pem, &root->cert_pem, &inter->cert_pem}) {
      out << std::ifstream(*pem, std::ios::binary).rdbuf();
    }
  }
  auto archive = test::export_pkcs12(d, "chain", *leaf, "pw", {bundle});
  ASSERT_TRUE(archive);

  auto acceptor = load_tls_identity(*archive, "pw");
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
  SSL_CTX* ctx = (*acceptor)->native_handle();
  EXPECT_EQ(common_name(SSL_CTX_get0_certificate(ctx)), "leaf");
  STACK_OF(X509)* chain = nullptr;
  ASSERT_EQ(SSL_CTX_get0_chain_certs(ctx, &chain), 1);
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(common_name(sk_X509_value(chain, 0)), "inter");
  EXPECT_EQ(common_name(sk_X509_value(chain, 1)), "root");
  // The intermediate sent is the one that signed the leaf, not its namesake.
  EXPECT_EQ(X509_verify(SSL_CTX_get0_certificate(ctx), X509_get0_pubkey(sk_X509_value(chain, 0))), 1);

  // A stranger alone is no chain at all.
  auto lone = test::export_pkcs12(d, "lone", *leaf, "pw", {stranger_.cert_pem});
  ASSERT_TRUE(lone);
  auto lone_acceptor = load_tls_identity(*lone, "pw");
  ASSERT_TRUE(lone_acceptor.has_value()) << lone_acceptor.error();
  // Cleared so that the previous context's chain can't be mistaken for this result. Both a null
  // and an empty stack count as no chain.
  chain = nullptr;
  SSL_CTX_get0_chain_certs((*lone_acceptor)->native_handle(), &chain);
  EXPECT_EQ(chain == nullptr ? 0 : sk_X509_num(chain), 0);
}

TEST_F(TlsIdentityTest, RefusesArchivesWithoutAUsableIdentity) {
  // The key path may be empty because -nokeys leaves the key out of the archive.
  auto certs_only = test::export_pkcs12(dir(), "certs-only", {"", leaf_.cert_pem}, "pw", {ca_.cert_pem},
                                        {"-nokeys"});
  ASSERT_TRUE(certs_only);
  // Key and certificate are each valid but don't belong together, which must count as no identity
  // at all.
  auto foreign_key =
      write_archive_in_order(dir() + "/foreign-key.p12", {leaf_.cert_pem}, stranger_.key_pem, "pw");
  ASSERT_FALSE(foreign_key.empty());
  const std::string no_identity = std::string(INVALID) + std::string(NO_IDENTITY_TEXT);

  for (const auto& [name, path] : {std::pair{"certificates only", *certs_only},
                                   std::pair{"key of another certificate", foreign_key}}) {
    SCOPED_TRACE(name);
    auto acceptor = load_tls_identity(path, "pw");
    ASSERT_FALSE(acceptor.has_value());
    // Both causes must give exactly the same text.
    EXPECT_EQ(acceptor.error(), no_identity);
  }
}

TEST_F(TlsIdentityTest, ImportFailuresCarryOpenSslText) {
  auto with_pass = test::export_pkcs12(dir(), "with-pass", leaf_, "right");
  auto without_pass = test::export_pkcs12(dir(), "without-pass", leaf_, "");
  ASSERT_TRUE(with_pass && without_pass);
  const std::string garbage = dir() + "/garbage.p12";
  std::ofstream(garbage) << "this is not DER";
  const std::string empty = dir() + "/empty.p12";
  // The braces matter: with parentheses this would declare a variable named empty instead of
  // creating the file. The temporary closes at once and leaves a file of zero bytes.
  std::ofstream{empty};

  struct Case {
    const char* name;
    std::string path;
    std::string password;
  } cases[] = {
      {"wrong password", *with_pass, "wrong"},
      // Tried once as empty text: no fallback to other spellings of "no password".
      {"empty password for a protected archive", *with_pass, ""},
      {"password for an unprotected archive", *without_pass, "right"},
      {"not PKCS#12", garbage, ""},
      {"empty file", empty, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto acceptor = load_tls_identity(c.path, c.password);
    ASSERT_FALSE(acceptor.has_value());
    ASSERT_TRUE(acceptor.error().starts_with(INVALID)) << acceptor.error();
    // Together with the prefix check this requires a reason after the prefix, whose wording may
    // vary with the OpenSSL release. The next check keeps the message to a single line.
    EXPECT_GT(acceptor.error().size(), INVALID.size()) << "no error text after the prefix";
    EXPECT_EQ(acceptor.error().find('\n'), std::string::npos);
  }
}

TEST_F(TlsIdentityTest, UnreadableFileNamesThePathAsGiven) {
  // The redundant "/./" would disappear if the path were normalised, so the comparison shows that
  // the message repeats the user's spelling.
  const std::string missing = dir() + "/./missing.p12";
  auto acceptor = load_tls_identity(missing, "");
  ASSERT_FALSE(acceptor.has_value());
  EXPECT_EQ(acceptor.error(), "failed to read --tls-pfx " + missing + ": " + std::strerror(ENOENT));

  // A directory exists but can't be read as a file, so the reason changes to EISDIR while the rest
  // of the message stays the same.
  auto directory = load_tls_identity(dir(), "");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error(), "failed to read --tls-pfx " + dir() + ": " + std::strerror(EISDIR));
}

// Drives a client and the server side through memory BIOs until both settle.
bool handshake(SSL_CTX* server_ctx, int client_max_version, std::string* server_cn) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_VERSION);
  // Zero means no upper limit, so the client may then offer the newest version it supports.
  SSL_CTX_set_max_proto_version(client_ctx, client_max_version);
  SSL_CTX_set_security_level(client_ctx, 0);  // let the client really offer old versions
  SSL* client = SSL_new(client_ctx);
  SSL* server = SSL_new(server_ctx);
  BIO *client_bio = nullptr, *server_bio = nullptr;
  BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
  // Using one BIO for both reading and writing hands over a single reference, which SSL_free
  // releases later.
  SSL_set_bio(client, client_bio, client_bio);
  SSL_set_bio(server, server_bio, server_bio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);

  bool client_done = false, server_done = false, failed = false;
  // Each round lets the client and then the server go as far as it can; what one writes is waiting
  // when the other runs. The limit of 20 stops a pair that makes no progress.
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{client, &client_done}, std::pair{server, &server_done}}) {
      if (*done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        *done = true;
      } else if (int e = SSL_get_error(ssl, rc); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed = true;
      }
    }
  }
  if (server_cn != nullptr && client_done) {
    // Returns a reference of its own, hence the free below, which accepts null as well.
    X509* peer = SSL_get1_peer_certificate(client);
    if (peer != nullptr) *server_cn = common_name(peer);
    X509_free(peer);
  }
  // Also frees the BIO pair. The server's context belongs to the caller and is left alone.
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(client_ctx);
  // OpenSSL's error queue belongs to the thread, so entries from an expected refusal could
  // otherwise show up in a later test.
  ERR_clear_error();
  return client_done && server_done;
}

TEST_F(TlsIdentityTest, AcceptorServesTls12AndUpOnly) {
  auto archive = test::export_pkcs12(dir(), "serve", leaf_, "pw", {ca_.cert_pem});
  ASSERT_TRUE(archive);
  auto acceptor = load_tls_identity(*archive, "pw");
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
  SSL_CTX* ctx = (*acceptor)->native_handle();

  std::string cn;
  EXPECT_TRUE(handshake(ctx, 0, &cn));
  EXPECT_EQ(cn, "leaf");
  EXPECT_TRUE(handshake(ctx, TLS1_2_VERSION, nullptr));
  // This client offers TLS 1.0 to 1.1 and the server starts at 1.2, so they share no version and
  // neither side can finish.
  EXPECT_FALSE(handshake(ctx, TLS1_1_VERSION, nullptr));
}

}  // namespace
}  // namespace zantvelk
