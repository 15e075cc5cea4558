/*
 * Carries frames over a TLS session laid on a blocking TCP connection. The handshake sets `ssl_`
 * only on success, so a null `ssl_` means there is no session, and the reading calls then return
 * empty or false. Sending needs a completed handshake first. Reads go through read_some, which
 * waits on the raw socket up to a deadline and sorts the outcome into data, end or time-out.
 */
#include "tests/support/tls_client.hpp"

#include <poll.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/net/framing.hpp"

namespace zantvelk::test {

using Clock = std::chrono::steady_clock;

TlsClient::TlsClient(const std::string& address, std::uint16_t port, Handshake when) : raw_(address, port) {
  if (when == Handshake::now) handshake();
}

bool TlsClient::handshake() {
  // One attempt per client: a failed handshake leaves `ctx_` set, so a second call returns false
  // here.
  if (ssl_ || ctx_ || !raw_.connected()) return false;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, raw_.fd());
  if (SSL_connect(ssl) != 1) {
    // OpenSSL's error queue is per thread, and an entry left in it could make a later
    // SSL_get_error misjudge another call.
    ERR_clear_error();
    SSL_free(ssl);
    return false;
  }
  ssl_ = ssl;
  return true;
}

TlsClient::~TlsClient() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string TlsClient::protocol() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

bool TlsClient::send_bytes(const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool TlsClient::send_packet(const Packet& packet) {
  PacketError error;
  auto frame = frame_bytes(packet, error);
  return !frame.empty() && send_bytes(frame);
}

// Bytes read (>0), 0 at the peer's close, -1 on time-out or error.
int TlsClient::read_some(std::uint8_t* out, std::size_t n, Clock::time_point end, bool* alert) {
  for (;;) {
    // Bytes already decrypted sit inside the session, where poll cannot see them, so waiting on
    // the socket could time out with data at hand.
    if (SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return -1;
      pollfd p{raw_.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return -1;
    }
    int r = SSL_read(ssl_, out, static_cast<int>(n));
    if (r > 0) return r;
    int err = SSL_get_error(ssl_, r);
    if (err == SSL_ERROR_WANT_READ) continue;
    ERR_clear_error();
    // Written only when a read ends without data; a time-out leaves it untouched, so callers set
    // it to false first.
    if (alert) *alert = err == SSL_ERROR_ZERO_RETURN;
    return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL ? 0 : -1;
  }
}

std::vector<std::uint8_t> TlsClient::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  auto end = Clock::now() + limit;
  while (ssl_ && got < n) {
    int r = read_some(out.data() + got, n - got, end);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

std::optional<Packet> TlsClient::read_packet(std::chrono::milliseconds limit) {
  // Prefix and body each get the full `limit`. The length is big-endian: 00 00 01 02 gives 256 + 2
  // = 258 body bytes.
  auto prefix = read_bytes(4, limit);
  if (prefix.size() != 4) return std::nullopt;
  std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                    (std::uint32_t{prefix[2]} << 8) | prefix[3];
  auto body = read_bytes(n, limit);
  if (body.size() != n) return std::nullopt;
  auto decoded = decode_packet(body);
  if (!decoded.has_value()) return std::nullopt;
  return std::move(*decoded);
}

bool TlsClient::closed_by_peer(std::chrono::milliseconds limit) {
  std::uint8_t b;
  // Data gives 1 and a time-out -1, so both count as not closed; a byte that did come is consumed.
  return ssl_ && read_some(&b, 1, Clock::now() + limit) == 0;
}

bool TlsClient::ended_with_alert(std::chrono::milliseconds limit) {
  std::uint8_t b;
  bool alert = false;
  return ssl_ && read_some(&b, 1, Clock::now() + limit, &alert) == 0 && alert;
}

void TlsClient::shutdown_send() {
  if (ssl_) SSL_shutdown(ssl_);
}

std::vector<std::uint8_t> TlsClient::sealed(const Packet& packet) {
  PacketError error;
  auto frame = frame_bytes(packet, error);
  std::vector<std::uint8_t> records;
  if (!ssl_ || frame.empty()) return records;
  // Write through a memory BIO for once, then put the socket back.
  BIO* socket_bio = SSL_get_rbio(ssl_);
  // Replacing the write BIO drops the session's reference to it; this extra one is handed back
  // when the socket BIO is restored.
  BIO_up_ref(socket_bio);
  BIO* memory = BIO_new(BIO_s_mem());
  SSL_set0_wbio(ssl_, memory);
  if (SSL_write(ssl_, frame.data(), static_cast<int>(frame.size())) > 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(memory, &data);
    // Copied out now, because the memory BIO owns `data` and is freed below.
    records.assign(data, data + n);
  }
  SSL_set0_wbio(ssl_, socket_bio);  // frees the memory BIO
  return records;
}

}  // namespace zantvelk::test
