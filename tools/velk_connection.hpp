#pragma once
// Opening a connection to the server: resolve, connect and, with TLS, a client
// handshake that checks the certificate chain and the host name. Each step is
// bounded by one time limit.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/net/client_stream.hpp"
#include "tools/velk_address.hpp"
#include "tools/velk_failure.hpp"

namespace zantvelk::velk {

struct TlsSettings {
  bool enabled = false;
  std::optional<std::string> ca_file;  // absent: the system's trust store
  bool insecure = false;               // skip certificate and host name checks
};

class ServerDialer {
 public:
  // Builds the TLS client context once; fails when the CA file cannot be loaded.
  static Result<std::shared_ptr<ServerDialer>, Failure> create(HostPort server, const TlsSettings& tls,
                                                               std::chrono::milliseconds timeout);

  // A connected (and, with TLS, handshaken) stream, or why not. TCP no-delay is on:
  // the protocol is many small frames.
  asio::awaitable<Result<ClientStream, Failure>> dial() const;

  // The stream over `socket`, already connected to this server by the caller
  // (who may have chosen its source address): with TLS, the handshake and its
  // checks, until `deadline`; plain, the socket as it is.
  asio::awaitable<Result<ClientStream, Failure>> secure(asio::ip::tcp::socket socket,
                                                        std::chrono::steady_clock::time_point deadline) const;

  const HostPort& server() const { return server_; }
  bool tls() const { return tls_ != nullptr; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  ServerDialer(HostPort server, std::shared_ptr<TlsContext> tls, bool verify,
               std::chrono::milliseconds timeout)
      : server_(std::move(server)), tls_(std::move(tls)), verify_(verify), timeout_(timeout) {}

  HostPort server_;
  std::shared_ptr<TlsContext> tls_;  // null: plain TCP
  bool verify_ = true;
  std::chrono::milliseconds timeout_;
};

// Connects a plain TCP socket to `target` within `timeout` (resolving names too).
asio::awaitable<Result<asio::ip::tcp::socket, Failure>> connect_tcp(const HostPort& target,
                                                                    std::chrono::milliseconds timeout,
                                                                    std::string_view role);

}  // namespace zantvelk::velk
