#include "server/net/client_stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/net/runtime_clock.hpp"

namespace zantvelk {

namespace {

// What the session's BIO reads and writes: the socket's descriptor, with the
// end of its input and the error of its last failed call remembered.
struct BioSocket {
  int fd = -1;
  bool input_ended = false;
  int last_errno = 0;
  int send_flags = MSG_NOSIGNAL;  // with MSG_MORE while the writer has more to come
  // After write_in_bulk(): records written while the writer has more to come
  // wait here, up to TLS_BULK_WRITE bytes, and leave in one send. `sent` of
  // the `held` bytes are gone already; the buffer is let go when it empties
  // at a flush.
  bool gather = false;
  std::unique_ptr<unsigned char[]> buffer;
  std::size_t held = 0;
  std::size_t sent = 0;

  std::size_t unsent() const { return held - sent; }
};

// One non-blocking sendmsg of [first] and [second]: the bytes sent, or -1
// with errno.
ssize_t send_two(int fd, const void* first, std::size_t first_size, const void* second, std::size_t second_size,
                 int flags) {
  iovec parts[2];
  msghdr message{};
  message.msg_iov = parts;
  if (first_size > 0) {
    parts[message.msg_iovlen++] = {const_cast<void*>(first), first_size};
  }
  if (second_size > 0) {
    parts[message.msg_iovlen++] = {const_cast<void*>(second), second_size};
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, flags | MSG_DONTWAIT);
    if (n >= 0 || errno != EINTR) return n;
  }
}

BioSocket* socket_of(BIO* bio) { return static_cast<BioSocket*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* out, std::size_t size, std::size_t* done) {
  BIO_clear_retry_flags(bio);
  BioSocket* s = socket_of(bio);
  if (s->fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::recv(s->fd, out, size, 0);
    if (n > 0) {
      *done = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      s->input_ended = true;  // BIO_eof from here on: the session tells a cut from a closure alert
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
  BioSocket* s = socket_of(bio);
  if (s->fd < 0) return 0;
  const bool more = (s->send_flags & MSG_MORE) != 0;
  if (s->gather && more && s->held + size <= TLS_BULK_WRITE) {
    if (!s->buffer) s->buffer.reset(new (std::nothrow) unsigned char[TLS_BULK_WRITE]);
    if (s->buffer) {
      std::memcpy(s->buffer.get() + s->held, in, size);
      s->held += size;
      *done = size;
      return 1;
    }
  }
  // What is held goes first, with this record in the same call.
  for (;;) {
    const std::size_t unsent = s->unsent();
    // MSG_NOSIGNAL: a vanished peer is an error, not a SIGPIPE.
    const ssize_t n = send_two(s->fd, s->buffer.get() + s->sent, unsent, in, size, s->send_flags);
    if (n > 0) {
      const auto moved = static_cast<std::size_t>(n);
      if (moved < unsent) {
        s->sent += moved;
        BIO_set_retry_write(bio);  // the socket is full: this record waits
        return 0;
      }
      s->held = s->sent = 0;
      if (moved == unsent) continue;  // none of this record yet: try it alone
      *done = moved - unsent;
      return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      BIO_set_retry_write(bio);
      return 0;
    }
    s->last_errno = n < 0 ? errno : EPIPE;
    return 0;
  }
}

// Sends what the BIO holds: done, to wait for room (write), or failed.
IoAttempt send_held(BioSocket& s) {
  while (s.unsent() > 0) {
    if (s.fd < 0) return {0, error_code(EBADF, boost::system::system_category()), IoAttempt::Wait::none};
    const ssize_t n = send_two(s.fd, s.buffer.get() + s.sent, s.unsent(), nullptr, 0, MSG_NOSIGNAL);
    if (n > 0) {
      s.sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return {0, {}, IoAttempt::Wait::write};
    } else {
      return {0, error_code(n < 0 ? errno : EPIPE, boost::system::system_category()), IoAttempt::Wait::none};
    }
  }
  s.held = s.sent = 0;
  s.buffer.reset();  // a flow that pauses holds no buffer
  return {};
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // writes go straight to the socket
    case BIO_CTRL_EOF:
      return socket_of(bio)->input_ended ? 1 : 0;
    default:
      return 0;  // filters, datagram and kTLS queries do not apply
  }
}

int bio_create(BIO* bio) {
  BIO_set_data(bio, new BioSocket);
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
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zantvelk socket");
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

error_code system_error(int code) { return {code, boost::system::system_category()}; }

}  // namespace

struct ClientStream::TlsSession {
  SSL* ssl = nullptr;
  BioSocket* socket = nullptr;  // owned by the session's BIO
};

void ClientStream::TlsSessionFree::operator()(TlsSession* session) const {
  if (session->ssl) SSL_free(session->ssl);  // frees the BIO; sends nothing
  delete session;
}

namespace {

// What an SSL call that did not complete means: wait for the socket, a clean
// end, or a failure.
IoAttempt tls_outcome(SSL* ssl, const BioSocket& socket, int result) {
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {0, {}, IoAttempt::Wait::read};
    case SSL_ERROR_WANT_WRITE:
      return {0, {}, IoAttempt::Wait::write};
    case SSL_ERROR_ZERO_RETURN:
      return {0, asio::error::eof, IoAttempt::Wait::none};  // the peer's closure alert
    case SSL_ERROR_SYSCALL:
      if (socket.last_errno != 0) return {0, system_error(socket.last_errno), IoAttempt::Wait::none};
      [[fallthrough]];
    default: {
      // The TCP stream ended without a closure alert: a cut, not an end.
      if (socket.input_ended) return {0, asio::ssl::error::stream_truncated, IoAttempt::Wait::none};
      const unsigned long code = ERR_get_error();
      if (code == 0) return {0, system_error(EIO), IoAttempt::Wait::none};
      return {0, error_code(static_cast<int>(code), asio::error::get_ssl_category()), IoAttempt::Wait::none};
    }
  }
}

}  // namespace

namespace {

// `socket` on its io_context's own executor type: the descriptor leaves the
// type-erased socket and joins the same reactor again. Every connection runs
// on an io_context; any other executor is a fault of the caller's.
ClientStream::TcpSocket on_worker(asio::ip::tcp::socket socket) {
  const auto* worker = socket.get_executor().target<ClientStream::executor_type>();
  if (!worker) {
    std::fputs("ClientStream: a socket not on an io_context's executor\n", stderr);
    std::abort();
  }
  ClientStream::TcpSocket typed(*worker);
  if (!socket.is_open()) return typed;
  error_code ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return typed;  // closed: what the caller does with it fails
  const int fd = socket.release(ec);
  if (ec) return typed;
  typed.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return typed;
}

}  // namespace

ClientStream::ClientStream(TcpSocket socket) : socket_(std::move(socket)) {}

ClientStream::ClientStream(asio::ip::tcp::socket socket) : socket_(on_worker(std::move(socket))) {}

ClientStream::ClientStream(asio::ip::tcp::socket socket, const TlsContext& context, TlsRole role)
    : ClientStream(on_worker(std::move(socket)), context, role) {}

ClientStream::ClientStream(const executor_type& executor, UniqueFd fd, asio::ip::tcp protocol)
    : socket_(executor), unwatched_(std::move(fd)), protocol_(protocol) {}

void ClientStream::watch() {
  error_code ec;
  socket_.assign(protocol_, unwatched_.get(), ec);
  // Refused by the reactor: the descriptor closes, and the operations on the
  // closed socket fail.
  if (ec) {
    unwatched_.reset();
  } else {
    unwatched_.release();
  }
}

ClientStream::ClientStream(TcpSocket socket, const TlsContext& context, TlsRole role)
    : socket_(std::move(socket)), tls_(new TlsSession) {
  error_code ec;
  socket_.native_non_blocking(true, ec);  // the session's own reads and writes never block
  if (ec || !context || !socket_method()) return;
  SSL* ssl = SSL_new(context.native_handle());
  if (!ssl) return;
  BIO* bio = BIO_new(socket_method());
  if (!bio) {
    SSL_free(ssl);
    return;
  }
  tls_->ssl = ssl;
  tls_->socket = socket_of(bio);
  tls_->socket->fd = socket_.native_handle();
  SSL_set_bio(ssl, bio, bio);  // one reference, taken by the session
  // Whole socket buffers per read (nothing else reads this socket), records
  // written one at a time, and a write retried from wherever the caller's
  // buffer now is.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (role == TlsRole::server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
  }
}

ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

SSL* ClientStream::native_handle() const { return tls_ ? tls_->ssl : nullptr; }

namespace {

std::optional<asio::ip::tcp::endpoint> endpoint_of(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
  if (fd < 0) return std::nullopt;
  asio::ip::tcp::endpoint endpoint;
  socklen_t length = static_cast<socklen_t>(endpoint.capacity());
  if (name(fd, endpoint.data(), &length) != 0) return std::nullopt;
  endpoint.resize(length);
  return endpoint;
}

}  // namespace

std::optional<asio::ip::tcp::endpoint> ClientStream::peer_endpoint() const {
  return endpoint_of(descriptor(), ::getpeername);
}

std::optional<asio::ip::tcp::endpoint> ClientStream::local_endpoint() const {
  return endpoint_of(descriptor(), ::getsockname);
}

bool ClientStream::has_buffered_input() const { return tls_ && tls_->ssl && SSL_has_pending(tls_->ssl) == 1; }

void ClientStream::read_in_bulk() {
  if (!tls_ || !tls_->ssl) return;
  // The size takes effect when the session next allocates its read buffer,
  // which with released buffers is after the first time it runs empty.
  SSL_set_default_read_buffer_len(tls_->ssl, TLS_BULK_READ);
  SSL_set_mode(tls_->ssl, SSL_MODE_RELEASE_BUFFERS);
}

void ClientStream::write_in_bulk() {
  if (tls_ && tls_->socket) tls_->socket->gather = true;
}

asio::awaitable<error_code> ClientStream::handshake(std::chrono::steady_clock::duration limit) {
  if (!tls_) co_return error_code{};
  if (!tls_->ssl) co_return system_error(ENOMEM);
  RuntimeTimer deadline(socket_.get_executor(), limit);
  for (;;) {
    ERR_clear_error();
    const int result = SSL_do_handshake(tls_->ssl);
    if (result == 1) co_return error_code{};
    const IoAttempt step = tls_outcome(tls_->ssl, *tls_->socket, result);
    if (!step.must_wait()) co_return step.ec ? step.ec : system_error(EPROTO);
    const auto wait = step.wait == IoAttempt::Wait::read ? TcpSocket::wait_read : TcpSocket::wait_write;
    auto [order, wait_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket_.async_wait(wait, asio::deferred),
                                                         deadline.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) co_return asio::error::timed_out;
    if (wait_ec) co_return wait_ec;
  }
}

IoAttempt ClientStream::try_read(void* data, std::size_t size) {
  if (size == 0) return {};
  if (!tls_) {
    for (;;) {
      const ssize_t n = ::recv(descriptor(), data, size, MSG_DONTWAIT);
      if (n > 0) return {static_cast<std::size_t>(n), {}, IoAttempt::Wait::none};
      if (n == 0) return {0, asio::error::eof, IoAttempt::Wait::none};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}, IoAttempt::Wait::read};
      return {0, system_error(errno), IoAttempt::Wait::none};
    }
  }
  if (!tls_->ssl) return {0, system_error(EBADF), IoAttempt::Wait::none};
  ERR_clear_error();
  std::size_t n = 0;
  const int result = SSL_read_ex(tls_->ssl, data, size, &n);
  if (result == 1) return {n, {}, IoAttempt::Wait::none};
  return tls_outcome(tls_->ssl, *tls_->socket, result);
}

IoAttempt ClientStream::try_write(const void* data, std::size_t size, bool more) {
  if (size == 0) return {};
  const int more_flag = more ? MSG_MORE : 0;
  if (!tls_) {
    for (;;) {
      const ssize_t n = ::send(descriptor(), data, size, MSG_DONTWAIT | MSG_NOSIGNAL | more_flag);
      if (n >= 0) return {static_cast<std::size_t>(n), {}, IoAttempt::Wait::none};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, {}, IoAttempt::Wait::write};
      return {0, system_error(errno), IoAttempt::Wait::none};
    }
  }
  if (!tls_->ssl) return {0, system_error(EBADF), IoAttempt::Wait::none};
  ERR_clear_error();
  std::size_t n = 0;
  tls_->socket->send_flags = MSG_NOSIGNAL | more_flag;
  const int result = SSL_write_ex(tls_->ssl, data, size, &n);
  tls_->socket->send_flags = MSG_NOSIGNAL;
  if (result == 1) return {n, {}, IoAttempt::Wait::none};
  return tls_outcome(tls_->ssl, *tls_->socket, result);
}

IoAttempt ClientStream::try_flush() {
  if (tls_ && tls_->socket) {
    // Also lets go of a buffer that a full batch left empty.
    const IoAttempt held = send_held(*tls_->socket);
    if (held.must_wait() || held.ec) return held;
  }
  // Setting no-delay (again) sends whatever waits for a full segment.
  error_code ignored;
  watched().set_option(TcpSocket::protocol_type::no_delay(true), ignored);
  return {};
}

void ClientStream::flush() { try_flush(); }

IoAttempt ClientStream::try_shutdown_send() {
  if (!tls_) {
    error_code ec;
    watched().shutdown(TcpSocket::shutdown_send, ec);
    if (ec == asio::error::not_connected) ec = {};
    return {0, ec, IoAttempt::Wait::none};
  }
  if (!tls_->ssl) return {0, system_error(EBADF), IoAttempt::Wait::none};
  // Called again only while the alert has not been written (WANT_WRITE), when
  // it resends it; once written, a call would go on to read the peer's alert,
  // which is the input of whoever reads this stream.
  ERR_clear_error();
  const int result = SSL_shutdown(tls_->ssl);
  if (result >= 0) return {};
  const IoAttempt step = tls_outcome(tls_->ssl, *tls_->socket, result);
  if (step.wait == IoAttempt::Wait::write || step.ec) return step;
  return {};  // the alert is out; SSL_shutdown wanted the peer's next
}

asio::awaitable<error_code> ClientStream::wait_ready(IoAttempt::Wait wait) {
  const auto type = wait == IoAttempt::Wait::read ? TcpSocket::wait_read : TcpSocket::wait_write;
  auto [ec] = co_await watched().async_wait(type, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

error_code ClientStream::move_to(const asio::any_io_executor& executor) {
  if (const auto* worker = executor.target<executor_type>()) return move_to(*worker);
  close();
  return asio::error::operation_not_supported;
}

error_code ClientStream::move_to(const executor_type& executor) {
  if (socket_.get_executor() == executor) return {};
  if (unwatched_) {
    // No reactor has it yet: only the executor changes.
    socket_ = TcpSocket(executor);
    return {};
  }
  error_code ec;
  const auto protocol = socket_.local_endpoint(ec).protocol();
  if (ec) {
    close();
    return ec;
  }
  const int fd = socket_.release(ec);
  if (ec) {
    close();
    return ec;
  }
  TcpSocket moved(executor);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    if (tls_ && tls_->socket) tls_->socket->fd = -1;
    return ec;
  }
  if (tls_) moved.native_non_blocking(true, ec);
  socket_ = std::move(moved);
  return ec;
}

void ClientStream::close() {
  // Best effort: what the BIO holds, as much as the socket takes now, as the
  // kernel sends what waited there for a full segment after a close.
  if (tls_ && tls_->socket) send_held(*tls_->socket);
  // The descriptor number may be reused as soon as it is closed; the session
  // must not be able to reach it after that.
  if (tls_ && tls_->socket) tls_->socket->fd = -1;
  unwatched_.reset();
  error_code ignored;
  socket_.close(ignored);  // best effort: the peer may be gone already
}

void ClientStream::cancel() {
  if (unwatched_) return;  // nothing can wait on a descriptor the reactor does not watch
  error_code ignored;
  socket_.cancel(ignored);
}

void ClientStream::shutdown_both() {
  const int fd = descriptor();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);  // best effort: the peer may be gone
}

void ClientStream::end_cleanly() {
  // One attempt at the alert: it goes into the socket's buffer at once, unless
  // that is full or a record is half written, and then the end goes without it.
  if (tls_ && tls_->ssl && SSL_is_init_finished(tls_->ssl) == 1) {
    ERR_clear_error();
    SSL_shutdown(tls_->ssl);
    ERR_clear_error();
  }
  shutdown_both();  // the kernel wakes whoever waits on the descriptor
}

void ClientStream::close_with_reset() {
  error_code ignored;
  watched().set_option(asio::socket_base::linger(true, 0), ignored);
  close();
}

}  // namespace zantvelk
