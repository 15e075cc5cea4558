#include "tools/velk_connection.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tools/velk_exchange.hpp"

namespace zantvelk::velk {

namespace {

using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;
using tcp = asio::ip::tcp;

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The names a certificate is for: its subject alternative names as DNS:... and
// IP:..., or its common name as CN=... when it has none (as name checks treat it).
std::string certificate_names(X509* cert) {
  std::string names;
  auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name;
  };
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; sans != nullptr && i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = name->d.dNSName;
      add("DNS:" + printable(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                              static_cast<std::size_t>(ASN1_STRING_length(dns)))));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      if (ASN1_STRING_length(ip) == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(bytes, bytes + 4, b.begin());
        add("IP:" + asio::ip::address_v4(b).to_string());
      } else if (ASN1_STRING_length(ip) == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(bytes, bytes + 16, b.begin());
        add("IP:" + asio::ip::address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  if (!names.empty()) return names;
  char cn[256];
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0) {
    return "CN=" + printable(cn);
  }
  return "no name";
}

// The server's certificate, which a failed handshake leaves in the chain the
// server sent (the verified peer certificate is set only after verification).
X509* presented_certificate(SSL* ssl) {
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) == 0) return nullptr;
  return sk_X509_value(chain, 0);
}

error_code last_tls_error() {
  return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
}

bool is_ssl_reason(const error_code& ec, int reason) {
  return ec.category() == asio::error::get_ssl_category() && ERR_GET_LIB(ec.value()) == ERR_LIB_SSL &&
         ERR_GET_REASON(ec.value()) == reason;
}

// Whether a plain (non-TLS) server of this protocol answers on `server`: a
// PresenceQuery for no IDs draws a PresenceReply, or a ServerError when the
// server wants a relay key; either one is a framed answer, which no TLS server
// gives. Asked only after a TLS handshake was closed without any TLS reply.
asio::awaitable<bool> speaks_plain_protocol(const HostPort& server, std::chrono::milliseconds timeout) {
  auto socket = co_await connect_tcp(server, timeout, "server");
  if (!socket) co_return false;
  ClientStream stream(std::move(*socket));
  FrameReader reader;
  const Packet probe{msg::PresenceQuery{{}, ""}};
  if (!co_await send(stream, probe)) co_return false;
  auto answer = co_await read_answer(stream, reader, timeout, "PresenceReply");
  stream.close();
  if (answer) co_return std::holds_alternative<msg::PresenceReply>(*answer);
  co_return answer.error().code >= ExitCode::UnexpectedInitialMessage;  // a ServerError
}

}  // namespace

Result<std::shared_ptr<ServerDialer>, Failure> ServerDialer::create(HostPort server, const TlsSettings& tls,
                                                                    std::chrono::milliseconds timeout) {
  if (!tls.enabled) {
    return std::shared_ptr<ServerDialer>(new ServerDialer(std::move(server), nullptr, false, timeout));
  }
  auto ctx = std::make_shared<TlsContext>(TlsContext::client());
  if (!*ctx) return Failure{ExitCode::TlsFailed, "cannot create a TLS context: " + last_tls_error().message()};
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  ERR_clear_error();
  if (tls.insecure) {
    SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  } else {
    if (tls.ca_file) {
      if (SSL_CTX_load_verify_locations(raw, tls.ca_file->c_str(), nullptr) != 1) {
        const error_code ec = last_tls_error();
        return Failure{ExitCode::TlsFailed, "cannot load CA file " + *tls.ca_file + ": " + ec.message()};
      }
    } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
      const error_code ec = last_tls_error();
      return Failure{ExitCode::TlsFailed, "cannot load the system trust store: " + ec.message()};
    }
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  }
  return std::shared_ptr<ServerDialer>(new ServerDialer(std::move(server), std::move(ctx), !tls.insecure, timeout));
}

asio::awaitable<Result<tcp::socket, Failure>> connect_tcp(const HostPort& target,
                                                          std::chrono::milliseconds timeout,
                                                          std::string_view role) {
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(ex, deadline);
  std::string where = std::string(role) + " " + target.text();

  tcp::resolver resolver(ex);
  const std::string service = std::to_string(target.port);
  auto [order, rec, results, tec] =
      co_await make_parallel_group(resolver.async_resolve(target.host, service, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return Failure{ExitCode::TimedOut, "timed out resolving " + where};
  if (rec) co_return Failure{ExitCode::Unreachable, "cannot resolve " + where + ": " + rec.message()};

  tcp::socket socket(ex);
  timer.expires_at(deadline);
  auto [order2, cec, endpoint, tec2] =
      co_await make_parallel_group(asio::async_connect(socket, results, asio::deferred),
                                   timer.async_wait(asio::deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  (void)endpoint;
  if (order2[0] == 1) co_return Failure{ExitCode::TimedOut, "timed out connecting to " + where};
  if (cec) co_return Failure{ExitCode::Unreachable, "cannot reach " + where + ": " + cec.message()};
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);  // best effort: only latency depends on it
  co_return std::move(socket);
}

asio::awaitable<Result<ClientStream, Failure>> ServerDialer::dial() const {
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto socket = co_await connect_tcp(server_, timeout_, "server");
  if (!socket) co_return socket.error();
  co_return co_await secure(std::move(*socket), deadline);
}

asio::awaitable<Result<ClientStream, Failure>> ServerDialer::secure(
    tcp::socket socket, std::chrono::steady_clock::time_point deadline) const {
  if (!tls_) co_return ClientStream(std::move(socket));

  ClientStream stream(std::move(socket), *tls_, ClientStream::TlsRole::client);
  SSL* ssl = stream.native_handle();
  if (ssl == nullptr) co_return Failure{ExitCode::TlsFailed, "cannot start TLS with server " + server_.text()};
  const bool ip_literal = is_ip_literal(server_.host);
  if (!ip_literal) {
    // Server Name Indication: a server with several names picks its certificate by it.
    SSL_set_tlsext_host_name(ssl, server_.host.c_str());
  }
  if (verify_) {
    // OpenSSL checks the name during verification and records a mismatch as the
    // verify result, which the message below can then explain.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (ip_literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, server_.host.c_str(), server_.host.size());
    }
  }

  const auto remaining = deadline - std::chrono::steady_clock::now();
  const error_code hec = co_await stream.handshake(remaining);
  if (hec == asio::error::timed_out) {
    co_return Failure{ExitCode::TimedOut, "timed out in the TLS handshake with server " + server_.text()};
  }
  if (hec) {
    const std::string failed = "TLS handshake with server " + server_.text() + " failed: ";
    const long verify = SSL_get_verify_result(ssl);
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      X509* cert = presented_certificate(ssl);
      co_return Failure{ExitCode::TlsFailed, failed + "the certificate is for " +
                                                 (cert != nullptr ? certificate_names(cert) : "other names") +
                                                 ", not for " + server_.host + ", the name dialled"};
    }
    // No ServerHello yet: whatever came back (or nothing) was not TLS.
    const bool no_tls_reply = SSL_get_state(ssl) == TLS_ST_CW_CLNT_HELLO;
    if (no_tls_reply && is_ssl_reason(hec, SSL_R_WRONG_VERSION_NUMBER)) {
      co_return Failure{ExitCode::TlsFailed,
                        failed + "the server's reply is not TLS: it does not speak TLS on this port"};
    }
    // A server that closes while our ClientHello is still unread resets the connection.
    const bool closed = hec == asio::ssl::error::stream_truncated || hec == asio::error::eof ||
                        hec == asio::error::connection_reset ||
                        is_ssl_reason(hec, SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (no_tls_reply && closed) {
      // A plain server of this protocol ends a connection that opens with a
      // ClientHello without a word; so does a TLS server out of connection slots.
      // Asking in plain tells the two apart.
      stream.close();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      bool plain = false;
      if (left.count() > 0) plain = co_await speaks_plain_protocol(server_, left);
      if (plain) {
        co_return Failure{ExitCode::TlsFailed,
                          failed + "the server does not speak TLS: it answers without it (leave out --tls)"};
      }
      co_return Failure{ExitCode::Failure, failed + "the server closed the connection without a TLS reply"};
    }
    std::string reason = hec.message();
    if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    co_return Failure{ExitCode::TlsFailed, failed + reason};
  }
  co_return std::move(stream);
}

}  // namespace zantvelk::velk
