#pragma once
// Keys, certificates and PKCS#12 archives for TLS tests, made with the openssl
// command in a temporary directory.

#include <optional>
#include <string>
#include <vector>

namespace zantvelk::test {

struct KeyAndCertificate {
  std::string key_pem;   // path
  std::string cert_pem;  // path
};

// Runs `openssl args...`; gives its standard error text on failure.
std::optional<std::string> run_openssl(const std::vector<std::string>& args);

// A P-256 key and a certificate with subject CN=`name` in `dir`: self-signed when
// `issuer` is null, else signed by it; with `alt_name` (e.g. "IP:127.0.0.1") as
// its subject alternative name when given; valid for `days` from now. Nothing
// on failure (the test is failed).
std::optional<KeyAndCertificate> make_certificate(const std::string& dir, const std::string& name,
                                                  const KeyAndCertificate* issuer = nullptr,
                                                  const std::string& alt_name = {}, int days = 30);

// `openssl pkcs12 -export` of `identity` (key and certificate) plus `extra_certs`,
// with `password` and any `options` (e.g. {"-legacy"}). Gives the archive path.
std::optional<std::string> export_pkcs12(const std::string& dir, const std::string& name,
                                         const KeyAndCertificate& identity, const std::string& password,
                                         const std::vector<std::string>& extra_certs = {},
                                         const std::vector<std::string>& options = {});

}  // namespace zantvelk::test
