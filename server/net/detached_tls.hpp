#pragma once
// A TLS session taken off its Asio stream, so that its records are read from
// and written to the socket by the session itself with plain non-blocking
// system calls: no BIO pair to copy every byte through, no reactor operation
// per record. The relay uses it for the whole of a TLS relay; afterwards the
// stream is good for nothing but being destroyed.

#include <openssl/ssl.h>

#include <optional>

#include <boost/system/error_code.hpp>

#include "server/net/client_stream.hpp"
#include "server/net/unique_fd.hpp"

namespace zantvelk {

class DetachedTls {
 public:
  // Takes the socket out of the stream (and out of the reactor), makes it
  // non-blocking and puts the session on a BIO that reads and writes that
  // socket directly. Ciphertext the stream had already read but the session
  // not yet consumed is served first, so no byte is lost or reordered. Fails,
  // leaving the stream as it was, if the stream still holds output it has not
  // written or its socket cannot be taken.
  static std::optional<DetachedTls> detach(ClientStream::TlsStream& stream);

  DetachedTls(DetachedTls&&) noexcept;
  DetachedTls& operator=(DetachedTls&&) = delete;
  // Closes the socket. The session stays owned by the stream but can no
  // longer reach any descriptor.
  ~DetachedTls();

  SSL* ssl() const { return ssl_; }
  int fd() const { return fd_.get(); }
  // The peer's end of the TCP stream has been read (closure alert or not).
  bool transport_ended() const;
  // The error of the last failed socket call.
  boost::system::error_code socket_error() const;

  struct Socket;  // the BIO's state

 private:
  DetachedTls(SSL* ssl, UniqueFd fd, Socket* socket) : ssl_(ssl), fd_(std::move(fd)), socket_(socket) {}

  SSL* ssl_ = nullptr;
  UniqueFd fd_;
  Socket* socket_ = nullptr;  // owned by the session's BIO
};

}  // namespace zantvelk
