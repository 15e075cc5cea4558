#include "server/net/detached_tls.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <openssl/bio.h>

#include "server/net/tls_stream_core.hpp"

namespace zantvelk {

// What the BIO reads and writes: the socket, after the ciphertext the Asio
// stream had already taken from it.
struct DetachedTls::Socket {
  int fd = -1;
  std::vector<unsigned char> pending_input;
  std::size_t pending_taken = 0;
  bool transport_ended = false;
  int last_errno = 0;
};

namespace {

using Socket = DetachedTls::Socket;

Socket* socket_of(BIO* bio) { return static_cast<Socket*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* out, std::size_t size, std::size_t* done) {
  BIO_clear_retry_flags(bio);
  Socket* s = socket_of(bio);
  if (s->pending_taken < s->pending_input.size()) {
    const std::size_t n = std::min(size, s->pending_input.size() - s->pending_taken);
    std::memcpy(out, s->pending_input.data() + s->pending_taken, n);
    s->pending_taken += n;
    if (s->pending_taken == s->pending_input.size()) std::vector<unsigned char>().swap(s->pending_input);
    *done = n;
    return 1;
  }
  if (s->fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::recv(s->fd, out, size, 0);
    if (n > 0) {
      *done = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      // The session is told "nothing yet" rather than "end of file": an end
      // without a closure alert would otherwise put it in a failed state and
      // forbid the writes that the other direction of a half-closed relay
      // still makes. The caller learns of the end from transport_ended().
      s->transport_ended = true;
      BIO_set_retry_read(bio);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
      return 0;
    }
    s->last_errno = errno;
    return 0;
  }
}

int bio_write(BIO* bio, const char* in, std::size_t size, std::size_t* done) {
  BIO_clear_retry_flags(bio);
  Socket* s = socket_of(bio);
  if (s->fd < 0) return 0;
  for (;;) {
    // MSG_NOSIGNAL: a vanished peer is an error, not a SIGPIPE.
    const ssize_t n = ::send(s->fd, in, size, MSG_NOSIGNAL);
    if (n > 0) {
      *done = static_cast<std::size_t>(n);
      return 1;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      BIO_set_retry_write(bio);
      return 0;
    }
    s->last_errno = n < 0 ? errno : EPIPE;
    return 0;
  }
}

long bio_ctrl(BIO*, int command, long, void*) {
  // Writes go straight to the socket: nothing to flush. Everything else
  // (pushing filters, datagram and kTLS queries) does not apply.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, new Socket);
  BIO_set_init(bio, 1);
  return 1;
}

int bio_destroy(BIO* bio) {
  delete socket_of(bio);
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO_METHOD* socket_method() {
  // Made once and kept for the life of the process.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zantvelk relay socket");
    if (!m) return m;
    BIO_meth_set_read_ex(m, bio_read);
    BIO_meth_set_write_ex(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    return m;
  }();
  return method;
}

}  // namespace

std::optional<DetachedTls> DetachedTls::detach(ClientStream::TlsStream& stream) {
  SSL* ssl = stream.native_handle();
  BIO* pair_end = SSL_get_rbio(ssl);  // the session's end of the stream's BIO pair
  // Output the session produced but the stream has not written yet would
  // have to go first; a stream between operations has none.
  if (!pair_end || SSL_get_wbio(ssl) != pair_end || BIO_ctrl_wpending(pair_end) > 0) return std::nullopt;
  BIO_METHOD* method = socket_method();
  if (!method) return std::nullopt;
  BIO* bio = BIO_new(method);
  if (!bio) return std::nullopt;

  boost::system::error_code ec;
  const int raw = stream.next_layer().release(ec);
  if (ec || raw < 0) {
    BIO_free(bio);
    return std::nullopt;
  }
  UniqueFd fd(raw);
  const int flags = ::fcntl(raw, F_GETFL);
  if (flags >= 0) ::fcntl(raw, F_SETFL, flags | O_NONBLOCK);

  // Ciphertext read from the socket but not consumed by the session: first
  // what sits in the BIO pair, then what the stream has not put into the pair.
  Socket* socket = socket_of(bio);
  socket->fd = raw;
  const auto in_pair = static_cast<std::size_t>(BIO_ctrl_pending(pair_end));
  auto& core = stream_core_of(stream);
  const std::size_t in_stream = core.input_.size();
  socket->pending_input.resize(in_pair + in_stream);
  if (in_pair > 0) BIO_read(pair_end, socket->pending_input.data(), static_cast<int>(in_pair));
  if (in_stream > 0) std::memcpy(socket->pending_input.data() + in_pair, core.input_.data(), in_stream);
  core.input_ = boost::asio::const_buffer();

  // The session takes the one reference to the BIO and frees its pair end.
  SSL_set_bio(ssl, bio, bio);
  // Read whole buffers at a time (nothing else reads this socket now), and
  // keep the record buffers instead of freeing and allocating one per record.
  SSL_set_read_ahead(ssl, 1);
  SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  return DetachedTls(ssl, std::move(fd), socket);
}

DetachedTls::DetachedTls(DetachedTls&& other) noexcept
    : ssl_(std::exchange(other.ssl_, nullptr)),
      fd_(std::move(other.fd_)),
      socket_(std::exchange(other.socket_, nullptr)) {}

DetachedTls::~DetachedTls() {
  // The descriptor number may be reused as soon as it is closed; the session
  // must not be able to reach it after that.
  if (socket_) socket_->fd = -1;
}

bool DetachedTls::transport_ended() const { return socket_ && socket_->transport_ended; }

boost::system::error_code DetachedTls::socket_error() const {
  const int code = socket_ && socket_->last_errno != 0 ? socket_->last_errno : EIO;
  return {code, boost::system::system_category()};
}

}  // namespace zantvelk
