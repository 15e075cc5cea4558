#pragma once
// Why a TLS handshake failed, in a few kinds an operator can act on, and in
// OpenSSL's own words.

#include <string>

#include <boost/system/error_code.hpp>

namespace zantvelk {

enum class TlsFailure {
  not_tls,               // the client spoke something else: plain TCP, HTTP, noise
  unsupported_protocol,  // it offered only versions below TLS 1.2
  no_shared_cipher,      // no cipher suite, group or signature algorithm in common
  certificate_rejected,  // its alert says it does not accept our certificate
  closed,                // the connection ended or broke before the handshake did
  other,
};

// The kind of a failed handshake's error (as ClientStream::handshake gives it).
TlsFailure classify_tls_failure(const boost::system::error_code& ec);

// The failure in words: OpenSSL's reason ("wrong version number", "no shared
// cipher"), or the system's message for a broken connection.
std::string tls_failure_text(const boost::system::error_code& ec);

}  // namespace zantvelk
