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

error_code last_tls_error() {
  return {static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()};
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
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  auto socket = co_await connect_tcp(server_, timeout_, "server");
  if (!socket) co_return socket.error();
  if (!tls_) co_return ClientStream(std::move(*socket));

  ClientStream stream(std::move(*socket), *tls_, ClientStream::TlsRole::client);
  SSL* ssl = stream.native_handle();
  if (ssl == nullptr) co_return Failure{ExitCode::TlsFailed, "cannot start TLS with server " + server_.text()};
  if (!is_ip_literal(server_.host)) {
    // Server Name Indication: a server with several names picks its certificate by it.
    SSL_set_tlsext_host_name(ssl, server_.host.c_str());
  }
  if (verify_) {
    // The certificate must name the host we dialled: its DNS name, or its IP address.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (is_ip_literal(server_.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, server_.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, server_.host.c_str(), 0);
    }
  }

  const auto remaining = deadline - std::chrono::steady_clock::now();
  const error_code hec = co_await stream.handshake(remaining);
  if (hec == asio::error::timed_out) {
    co_return Failure{ExitCode::TimedOut, "timed out in the TLS handshake with server " + server_.text()};
  }
  if (hec) {
    std::string reason = hec.message();
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) reason += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
    co_return Failure{ExitCode::TlsFailed, "TLS handshake with server " + server_.text() + " failed: " + reason};
  }
  co_return std::move(stream);
}

}  // namespace zantvelk::velk
