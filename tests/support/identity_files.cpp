/*
 * Makes keys, certificates and PKCS#12 archives by running the openssl command and hands back the
 * paths of the files it wrote. Each command goes through run_openssl, whose result is inverted: a
 * value means failure and carries the error text. The two builders report that text as a test
 * failure and return nothing. Paths come from the directory and the name, so reusing a name in one
 * directory reuses its files.
 */
#include "tests/support/identity_files.hpp"

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace zantvelk::test {

std::optional<std::string> run_openssl(const std::vector<std::string>& args) {
  auto result = run_process("openssl", args, clean_environment(), 30s);
  if (result.exit_code == 0) return std::nullopt;
  return "openssl " + (args.empty() ? std::string() : args[0]) + " failed: " + result.err;
}

std::optional<KeyAndCertificate> make_certificate(const std::string& dir, const std::string& name,
                                                  const KeyAndCertificate* issuer, const std::string& alt_name,
                                                  int days) {
  KeyAndCertificate made{dir + "/" + name + ".key", dir + "/" + name + ".pem"};
  // Shared by both branches, since req creates the key along with the request or certificate.
  // -nodes leaves the key unencrypted, so no passphrase is asked for.
  std::vector<std::string> new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-keyout", made.key_pem, "-subj", "/CN=" + name};
  if (!alt_name.empty()) new_key.insert(new_key.end(), {"-addext", "subjectAltName=" + alt_name});
  std::optional<std::string> failure;
  if (issuer == nullptr) {
    std::vector<std::string> args = {"req", "-x509", "-days", std::to_string(days), "-out", made.cert_pem};
    args.insert(args.end(), new_key.begin(), new_key.end());
    failure = run_openssl(args);
  } else {
    const std::string csr = dir + "/" + name + ".csr";
    std::vector<std::string> args = {"req", "-new", "-out", csr};
    args.insert(args.end(), new_key.begin(), new_key.end());
    failure = run_openssl(args);
    if (!failure) {
      // Signing reads the request written by the step before. Without -copy_extensions the
      // alternative name would stay in the request and be missing from the certificate.
      failure = run_openssl({"x509", "-req", "-in", csr, "-CA", issuer->cert_pem, "-CAkey", issuer->key_pem,
                             "-set_serial", "2", "-days", std::to_string(days), "-copy_extensions", "copy", "-out",
                             made.cert_pem});
    }
  }
  if (failure) {
    ADD_FAILURE() << *failure;
    return std::nullopt;
  }
  return made;
}

std::optional<std::string> export_pkcs12(const std::string& dir, const std::string& name,
                                         const KeyAndCertificate& identity, const std::string& password,
                                         const std::vector<std::string>& extra_certs,
                                         const std::vector<std::string>& options) {
  const std::string out = dir + "/" + name + ".p12";
  std::vector<std::string> args = {"pkcs12", "-export", "-in", identity.cert_pem, "-out", out,
                                   "-passout", "pass:" + password};
  // With an empty key path, openssl looks for the private key in the -in file itself.
  if (!identity.key_pem.empty()) args.insert(args.end(), {"-inkey", identity.key_pem});
  for (const auto& cert : extra_certs) args.insert(args.end(), {"-certfile", cert});
  args.insert(args.end(), options.begin(), options.end());
  if (auto failure = run_openssl(args)) {
    ADD_FAILURE() << *failure;
    return std::nullopt;
  }
  return out;
}

}  // namespace zantvelk::test
