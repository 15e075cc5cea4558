#pragma once
// A blocking TLS client over a loopback TCP connection, for tests.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proto/packet.hpp"
#include "tests/support/test_server.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace zantvelk::test {

class TlsClient {
 public:
  enum class Handshake { now, later };
  // Connects and completes the handshake (no certificate check: tests trust the
  // server they started), or with Handshake::later only connects (see
  // handshake()). `ok()` tells whether the handshake worked.
  TlsClient(const std::string& address, std::uint16_t port, Handshake when = Handshake::now);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool ok() const { return ssl_ != nullptr; }
  // The handshake of a client made with Handshake::later; true when it worked.
  bool handshake();
  int fd() const { return raw_.fd(); }
  std::string protocol() const;

  bool send_bytes(const std::vector<std::uint8_t>& bytes);
  bool send_packet(const Packet& packet);
  std::optional<Packet> read_packet(std::chrono::milliseconds limit = 2s);
  std::vector<std::uint8_t> read_bytes(std::size_t n, std::chrono::milliseconds limit = 2s);
  // True when the peer's closure alert (or the end of the connection) came within
  // `limit` with no more data.
  bool closed_by_peer(std::chrono::milliseconds limit = 2s);
  // True only when the peer's closure alert came within `limit` with no more
  // data: an end, not a cut (the TCP stream ending without the alert).
  bool ended_with_alert(std::chrono::milliseconds limit = 2s);
  // Sends the closure alert; the connection stays open for reading.
  void shutdown_send();

  // The TLS records that would carry `packet`, made but not sent; the session
  // counts them as written, so send them (all or part) with send_raw or write
  // nothing more after them.
  std::vector<std::uint8_t> sealed(const Packet& packet);
  // Bytes straight onto the TCP connection, around the TLS session.
  bool send_raw(const std::vector<std::uint8_t>& bytes) { return raw_.send_bytes(bytes); }

 private:
  // `alert`, when given, tells whether a 0 was the peer's closure alert.
  int read_some(std::uint8_t* out, std::size_t n, std::chrono::steady_clock::time_point end, bool* alert = nullptr);
  RawClient raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

}  // namespace zantvelk::test
