#pragma once
// One connection: a TCP socket and, with TLS, the OpenSSL session on it, owned
// together for the connection's whole life. Plain and TLS are read, written and
// half-closed alike, so the framing, the sessions and the relay are written
// once against this type.
//
// Everything is built from public calls: the session reads and writes the
// socket's descriptor itself (through a BIO of this type's own), each attempt
// is a non-blocking SSL_read/SSL_write/SSL_shutdown or system call, and a
// wait for readiness is the socket's async_wait. Operations of one stream must
// run on one thread at a time (a single-threaded worker, or a strand); one read
// and one write may be outstanding at once.
//
// The type is sealed: no caller sees the socket or its descriptor. What they
// need is offered here (the addresses, readiness waits and their cancel, the
// ends of a connection); the relay engine, the one place that splices, reaches
// the descriptor through SpliceAccess, which only it defines.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "server/net/tls_context.hpp"
#include "server/net/unique_fd.hpp"

typedef struct ssl_st SSL;

namespace zantvelk {

class SpliceAccess;  // relay/relay_copy.cpp

namespace asio = boost::asio;
using boost::system::error_code;

// The outcome of one non-blocking attempt: done (`bytes` moved, or a clean end
// of input as `eof`), failed (`ec`), or to be tried again once the socket is
// ready the way `wait` says.
struct IoAttempt {
  enum class Wait { none, read, write };
  std::size_t bytes = 0;
  error_code ec;
  Wait wait = Wait::none;

  bool must_wait() const { return wait != Wait::none; }
};

// The size of a full TLS 1.3 record on the wire with an AEAD cipher of a
// 16-byte tag: 5 bytes of header, 16 KiB of data, the inner content type.
inline constexpr std::size_t TLS_FULL_RECORD = 5 + 16 * 1024 + 1 + 16;

// What a TLS stream reads from its socket at once after read_in_bulk(): four
// full records exactly, after the 3 bytes the session leaves free at the start
// of its buffer (from malloc, so 8-byte aligned) to align the data after the
// 5-byte header. A bulk flow of full records then takes one recv per four.
// A 64 KiB buffer ended each read inside the fourth record, and the session
// read the rest of that record alone: two system calls per four records.
// Should the sizes differ (other records, other alignment), reads are as
// before: whatever fits, then the rest of a record.
inline constexpr std::size_t TLS_BULK_READ = 4 * TLS_FULL_RECORD + 3;

// What a TLS stream holds of the records it wrote with `more` after
// write_in_bulk(), sent at once when full or at a flush: sixteen full records,
// one send instead of sixteen, and four packets at once into the far socket,
// so its reader wakes once for them. Measured with bench_relay_copy (one pair):
// sixteen moved about 1.03x the bytes of eight per core, eight about 1.06x of
// a send per record.
inline constexpr std::size_t TLS_BULK_WRITE = 16 * TLS_FULL_RECORD;

class ClientStream {
 public:
  // A connection lives on one worker, an io_context: its socket names that
  // executor type rather than a type-erased one, which would cost every
  // connection 40 bytes more in the socket and in each wait on it.
  using executor_type = asio::io_context::executor_type;
  using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, executor_type>;
  enum class TlsRole { server, client };

  // A plain TCP connection.
  explicit ClientStream(TcpSocket socket);
  // The same from a socket on a type-erased executor, which must be an
  // io_context's (otherwise the stream is closed).
  explicit ClientStream(asio::ip::tcp::socket socket);
  // A plain TCP connection on an accepted, non-blocking descriptor that the
  // reactor of `executor` does not watch yet. It joins the reactor only when
  // something has to wait on it (an asynchronous operation, a wait): a
  // connection that reads its message and sends its reply at once costs no
  // epoll registration and no removal.
  ClientStream(const executor_type& executor, UniqueFd fd, asio::ip::tcp protocol);
  // A TLS connection over `socket`, with a new session of `context` in the
  // given role; handshake() must succeed before anything is read or written.
  ClientStream(TcpSocket socket, const TlsContext& context, TlsRole role);
  ClientStream(asio::ip::tcp::socket socket, const TlsContext& context, TlsRole role);
  ClientStream(ClientStream&&) noexcept;
  ClientStream& operator=(ClientStream&&) noexcept;
  ~ClientStream();

  bool is_tls() const { return tls_ != nullptr; }
  // The session, for settings before the handshake (SNI, verification) and for
  // what it negotiated; null on plain TCP.
  SSL* native_handle() const;
  executor_type get_executor() { return socket_.get_executor(); }

  // The addresses of the connection, asked of the system (the reactor is not
  // involved); nothing once it is closed or gone.
  std::optional<asio::ip::tcp::endpoint> peer_endpoint() const;
  std::optional<asio::ip::tcp::endpoint> local_endpoint() const;

  // Bytes that arrived but are still held inside the TLS session (decrypted or
  // not): a read can make progress without the socket being readable.
  bool has_buffered_input() const;

  // For a stream that carries a long flow from here on (a relay): on TLS,
  // each read from the socket takes up to TLS_BULK_READ bytes, several records
  // per system call, into a buffer the session gives back whenever it is
  // empty (as it gives back its write buffer). Plain TCP: nothing changes.
  void read_in_bulk();
  // The same for writing: on TLS, records written with `more` wait in user
  // space (up to TLS_BULK_WRITE bytes) until try_flush() or a write without
  // it, and leave together. Writes without `more` and the closure alert send
  // what waits first; close() sends what the socket takes of it at once.
  void write_in_bulk();

  // The TLS handshake in this stream's role, within `limit`; asio's timed_out
  // when the limit passes first. Plain TCP succeeds at once.
  asio::awaitable<error_code> handshake(std::chrono::steady_clock::duration limit);

  // Single non-blocking attempts. A TLS end of input is `eof` only after the
  // peer's closure alert; a TCP end without it is the error stream_truncated.
  IoAttempt try_read(void* data, std::size_t size);
  // `more`: the caller has more to write right after this, so the bytes may
  // wait in the socket for a full segment (MSG_MORE) until flush() or a write
  // without it. Keeps the loopback and the NIC from a segment per record.
  IoAttempt try_write(const void* data, std::size_t size, bool more = false);
  // Sends what writes with `more` left waiting, in the socket or (after
  // write_in_bulk) in this stream: done, or to wait for room (Wait::write)
  // and be called again, or failed.
  IoAttempt try_flush();
  // try_flush, best effort: what finds no room now waits for the next write.
  void flush();
  // The sending half's end: TCP shutdown(send) (a peer already gone counts as
  // shut down), or the TLS closure alert without waiting for the peer's, so the
  // stream stays readable. Nothing may be written afterwards.
  IoAttempt try_shutdown_send();
  // Completes once the socket is ready the way an attempt asked for.
  asio::awaitable<error_code> wait_ready(IoAttempt::Wait wait);

  // The same as an asynchronous operation, for any completion token: a plain
  // callback holds no frame and no buffer while it waits (see the registered
  // loop). Ends with an error when cancelled or closed.
  template <class Token>
  auto async_wait_ready(IoAttempt::Wait wait, Token&& token) {
    const auto type = wait == IoAttempt::Wait::write ? TcpSocket::wait_write : TcpSocket::wait_read;
    return watched().async_wait(type, std::forward<Token>(token));
  }

  // Ends every wait and operation pending on this stream; they complete with
  // operation_aborted. The connection stays open.
  void cancel();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (!tls_) return watched().async_read_some(b, std::move(handler));
          const asio::mutable_buffer first = first_buffer(b);
          start_tls(std::move(handler), [this, first] { return try_read(first.data(), first.size()); });
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (!tls_) return watched().async_write_some(b, std::move(handler));
          const asio::const_buffer first = first_buffer(b);
          start_tls(std::move(handler), [this, first] { return try_write(first.data(), first.size()); });
        },
        token, buffers);
  }

  // try_shutdown_send, waiting as needed. Completion is never invoked from
  // inside the initiation.
  template <class Token>
  auto async_shutdown_send(Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) {
          auto attempt = [this] { return try_shutdown_send(); };
          asio::async_compose<decltype(handler), void(error_code)>(
              RetryOp<decltype(attempt), false>{this, std::move(attempt)}, handler, socket_);
        },
        token);
  }

  // Moves the connection onto `executor` (another worker's): the descriptor
  // leaves this socket's reactor and joins the target's. No operation may be
  // outstanding. On failure the connection is closed.
  error_code move_to(const executor_type& executor);
  // The same for a type-erased executor, which must be an io_context's.
  error_code move_to(const asio::any_io_executor& executor);

  // Closes the socket; pending operations complete with an error. The session
  // can no longer reach the descriptor, and nothing more is sent.
  void close();
  // Ends the connection from this side while a session may still wait on it:
  // on TLS the closure alert (best effort), then the TCP end both ways, so the
  // peer reads a clean end and a wait on this stream completes at once. The
  // descriptor stays open until close() or destruction.
  void end_cleanly();
  // Closes with a TCP reset instead of an orderly end: what is unsent is
  // dropped, and the peer's next read fails rather than ending.
  void close_with_reset();

  // Shuts both halves down at once, without closing: a read pending here ends,
  // and the peer sees the connection end. Best effort (the peer may be gone).
  void shutdown_both();

 private:
  friend class SpliceAccess;
  struct TlsSession;
  struct TlsSessionFree {
    void operator()(TlsSession* session) const;
  };

  template <class Buffers>
  static auto first_buffer(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::buffer(*it).size() > 0) return asio::buffer(*it);
    }
    return decltype(asio::buffer(*asio::buffer_sequence_begin(buffers))){};
  }

  // One attempt after another, waiting for readiness between them. A result
  // that is there at once is posted, not delivered from inside the initiation.
  template <class Attempt, bool WITH_BYTES>
  struct RetryOp {
    ClientStream* stream;
    Attempt attempt;
    bool waited = false;
    bool posted = false;
    IoAttempt done{};

    template <class Self>
    void operator()(Self& self, error_code wait_ec = {}) {
      if (!posted) {
        if (wait_ec) {
          done.ec = wait_ec;
        } else {
          done = attempt();
          if (done.must_wait()) {
            waited = true;
            const auto wait = done.wait == IoAttempt::Wait::read ? TcpSocket::wait_read : TcpSocket::wait_write;
            stream->watched().async_wait(wait, std::move(self));
            return;
          }
        }
        if (!waited) {
          posted = true;
          asio::post(stream->socket_.get_executor(), std::move(self));
          return;
        }
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (WITH_BYTES) {
        self.complete(done.ec, done.bytes);
      } else {
        self.complete(done.ec);
      }
    }
  };

  template <class Handler, class Attempt>
  void start_tls(Handler handler, Attempt attempt) {
    asio::async_compose<Handler, void(error_code, std::size_t)>(RetryOp<Attempt, true>{this, std::move(attempt)},
                                                                handler, socket_);
  }

  // The socket, in the reactor from the first wait on: an unwatched descriptor
  // is handed to it then.
  TcpSocket& watched() {
    if (unwatched_) watch();
    return socket_;
  }
  void watch();
  // The descriptor, whether the reactor watches it or not.
  int descriptor() const {
    return unwatched_ ? unwatched_.get() : const_cast<TcpSocket&>(socket_).native_handle();
  }

  TcpSocket socket_;  // closed while the descriptor is unwatched
  UniqueFd unwatched_;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // of the unwatched descriptor
  // Several times a socket's size, and on the heap, so the plain connections
  // that are most of them, and every coroutine frame that holds a stream, carry
  // only a socket and a pointer.
  std::unique_ptr<TlsSession, TlsSessionFree> tls_;
};

}  // namespace zantvelk
