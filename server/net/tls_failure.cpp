/*
 * Sorts a failed handshake's error into a TlsFailure kind and puts it into words. Both functions
 * first check for OpenSSL's category, because only then is the value a packed OpenSSL error that
 * can be taken apart or looked up. Other codes go by their category and their own message.
 */
#include "server/net/tls_failure.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

namespace zantvelk {

namespace {

bool is_openssl(const boost::system::error_code& ec) { return ec.category() == boost::asio::error::get_ssl_category(); }

}  // namespace

TlsFailure classify_tls_failure(const boost::system::error_code& ec) {
  // Asio keeps eof and stream_truncated in categories of its own, so the system_category test
  // alone would miss them.
  if (!is_openssl(ec)) {
    // The stream ended without a word (stream_truncated), or the socket failed.
    return ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::eof ||
                   ec.category() == boost::system::system_category()
               ? TlsFailure::closed
               : TlsFailure::other;
  }
  const auto code = static_cast<unsigned long>(ec.value());
  // Reason numbers are assigned per library, so another library's error could match one of the
  // SSL_R_ cases below by chance.
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return TlsFailure::other;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
    case SSL_R_HTTP_REQUEST:
    case SSL_R_HTTPS_PROXY_REQUEST:
    case SSL_R_UNKNOWN_PROTOCOL:
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_RECORD_LENGTH_MISMATCH:
    case SSL_R_LENGTH_TOO_SHORT:
      return TlsFailure::not_tls;
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return TlsFailure::unsupported_protocol;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SHARED_SIGNATURE_ALGORITHMS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      return TlsFailure::no_shared_cipher;
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_UNRECOGNIZED_NAME:
      return TlsFailure::certificate_rejected;
    // OpenSSL 3 reports a peer that hangs up without close_notify this way, under its own
    // category.
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return TlsFailure::closed;
    default:
      return TlsFailure::other;
  }
}

std::string tls_failure_text(const boost::system::error_code& ec) {
  if (is_openssl(ec)) {
    // The reason alone: asio's message adds the library's name in parentheses.
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  // OpenSSL codes with no registered reason string also end here.
  return ec.message();
}

}  // namespace zantvelk
