#include "server/relay_copy.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {

namespace {

// A relay direction's next I/O is the continuation of the handler that starts
// it. Saying so lets an operation that completes at once (a TLS read served
// from bytes the engine already holds, a socket that was ready) queue its
// handler on the current thread instead of waking another worker, which on a
// multi-threaded io_context would hand the strand from thread to thread at
// every step.
template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler handler) : handler_(std::move(handler)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  Handler handler_;
};

template <class Handler>
bool asio_handler_is_continuation(ContinuationHandler<Handler>*) {
  return true;
}

template <class Token>
struct AsContinuation {
  Token token;
};

}  // namespace
}  // namespace zantvelk

template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, zantvelk::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const zantvelk::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const zantvelk::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

template <class Token, class... Signatures>
struct boost::asio::async_result<zantvelk::AsContinuation<Token>, Signatures...> {
  template <class Initiation>
  struct Wrap {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) && {
      std::move(initiation)(zantvelk::ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
                            std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return boost::asio::async_initiate<const Token&, Signatures...>(
        Wrap<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)}, token.token,
        std::forward<Args>(args)...);
  }
};

namespace zantvelk {

namespace {

using asio::awaitable;
using TcpSocket = ClientStream::TcpSocket;

constexpr auto use_result = AsContinuation<decltype(asio::as_tuple(asio::use_awaitable))>{
    asio::as_tuple(asio::use_awaitable)};

class RelayErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "zantvelk.relay"; }
  std::string message(int value) const override {
    switch (static_cast<RelayError>(value)) {
      case RelayError::write_zero:
        return "write zero byte into writer";
    }
    return "unknown relay error";
  }
};

// A read error that means the source has nothing more to send. eof is a plain
// FIN or, on TLS, the peer's closure alert. stream_truncated is a TLS peer whose
// TCP stream ended without the alert: every record delivered before it was
// authenticated, so nothing relayed is suspect; all that is missing is the
// peer's goodbye at the TLS layer, and an attacker able to suppress it could as
// well cut the connection. It is passed on like a plain FIN, which keeps the
// other direction alive for a peer that half-closes the TCP way.
bool is_end_of_input(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

error_code last_system_error() { return {errno, asio::error::get_system_category()}; }

// One direction through the stream interface (TLS, or plain TCP when nothing
// faster is at hand). Neither stream kind buffers written bytes: an
// async_write_some has handed them to the socket when it completes, so
// flushing before a wait has nothing to do.
awaitable<error_code> copy_stream(ClientStream& from, ClientStream& to) {
  std::array<unsigned char, RELAY_BUFFER_SIZE> buffer;
  for (;;) {
    auto [read_ec, filled] = co_await from.async_read_some(asio::buffer(buffer), use_result);
    if (is_end_of_input(read_ec)) break;
    if (read_ec) co_return read_ec;
    for (std::size_t written = 0; written < filled;) {
      auto [write_ec, n] = co_await to.async_write_some(
          asio::buffer(buffer.data() + written, filled - written), use_result);
      if (write_ec) co_return write_ec;
      if (n == 0) co_return RelayError::write_zero;
      written += n;
    }
  }
  auto [shutdown_ec] = co_await to.async_shutdown_send(use_result);
  co_return shutdown_ec;
}

error_code shutdown_sending(TcpSocket& socket) {
  error_code ec;
  socket.shutdown(TcpSocket::shutdown_send, ec);
  if (ec == asio::error::not_connected) ec = {};  // the peer is gone already
  return ec;
}

// Writes buffer[0, size) to a non-blocking socket, waiting for room as needed.
awaitable<error_code> send_all(TcpSocket& to, const unsigned char* data, std::size_t size) {
  const int fd = to.native_handle();
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      co_return RelayError::write_zero;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await to.async_wait(TcpSocket::wait_write, use_result);
      if (ec) co_return ec;
    } else if (errno != EINTR) {
      co_return last_system_error();
    }
  }
  co_return error_code{};
}

// One plain TCP direction on non-blocking sockets: the system calls are made
// directly and the reactor is asked only to wait for readiness, so a stream in
// full flow costs one recv and one send per buffer and nothing else.
awaitable<error_code> copy_socket(TcpSocket& from, TcpSocket& to) {
  std::array<unsigned char, RELAY_BUFFER_SIZE> buffer;
  const int fd = from.native_handle();
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      if (auto ec = co_await send_all(to, buffer.data(), static_cast<std::size_t>(n))) co_return ec;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [ec] = co_await from.async_wait(TcpSocket::wait_read, use_result);
      if (ec) co_return ec;
    } else if (errno != EINTR) {
      co_return last_system_error();
    }
  }
  co_return shutdown_sending(to);
}

// A kernel pipe of RELAY_BUFFER_SIZE bytes for splice(2): the relayed bytes go
// from one socket into the pipe and from the pipe into the other socket without
// being copied through user space.
class RelayPipe {
 public:
  static std::optional<RelayPipe> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    RelayPipe pipe(fds[0], fds[1]);
    if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(RELAY_BUFFER_SIZE)) < 0) return std::nullopt;
    return pipe;
  }
  RelayPipe(RelayPipe&& other) noexcept : read_end_(other.read_end_), write_end_(other.write_end_) {
    other.read_end_ = other.write_end_ = -1;
  }
  RelayPipe& operator=(RelayPipe&&) = delete;
  ~RelayPipe() {
    if (read_end_ >= 0) ::close(read_end_);
    if (write_end_ >= 0) ::close(write_end_);
  }
  int read_end() const { return read_end_; }
  int write_end() const { return write_end_; }

 private:
  RelayPipe(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {}
  int read_end_;
  int write_end_;
};

awaitable<error_code> splice_socket(TcpSocket& from, TcpSocket& to, RelayPipe& pipe) {
  constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  const int in = from.native_handle();
  const int out = to.native_handle();
  for (;;) {
    // The pipe is empty here, so EAGAIN can only mean the socket has no data.
    const ssize_t n = ::splice(in, nullptr, pipe.write_end(), nullptr, RELAY_BUFFER_SIZE, FLAGS);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [ec] = co_await from.async_wait(TcpSocket::wait_read, use_result);
        if (ec) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
      continue;
    }
    for (auto held = static_cast<std::size_t>(n); held > 0;) {
      const ssize_t w = ::splice(pipe.read_end(), nullptr, out, nullptr, held, FLAGS);
      if (w > 0) {
        held -= static_cast<std::size_t>(w);
      } else if (w == 0) {
        co_return RelayError::write_zero;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [ec] = co_await to.async_wait(TcpSocket::wait_write, use_result);
        if (ec) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
    }
  }
  co_return shutdown_sending(to);
}

enum class PlainPath { stream, socket, splice };

PlainPath plain_path() {
  static const PlainPath path = [] {
    const char* v = std::getenv("ZV_RELAY_PLAIN");
    if (v && std::strcmp(v, "stream") == 0) return PlainPath::stream;
    if (v && std::strcmp(v, "splice") == 0) return PlainPath::splice;
    return PlainPath::socket;
  }();
  return path;
}

// Ends the whole relay on the first direction that fails; a direction that
// ends cleanly lets the other one go on.
struct CancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& ex, const error_code& ec) const {
    return (ex || ec) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

template <class DirectionA, class DirectionB>
awaitable<void> run_both(DirectionA a_to_b, DirectionB b_to_a) {
  auto executor = co_await asio::this_coro::executor;
  // Both directions run on this coroutine's executor, so the cancellation the
  // group sends to one is delivered on the same strand as its operations.
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(a_to_b), asio::deferred),
      asio::co_spawn(executor, std::move(b_to_a), asio::deferred))
      .async_wait(CancelOnFailure{}, use_result);
}

}  // namespace

const boost::system::error_category& relay_error_category() {
  static const RelayErrorCategory category;
  return category;
}

awaitable<void> relay_streams(ClientStream& requester, ClientStream& joiner) {
  const bool plain = !requester.is_tls() && !joiner.is_tls();
  const PlainPath path = plain ? plain_path() : PlainPath::stream;
  if (path == PlainPath::stream) {
    co_await run_both(copy_stream(requester, joiner), copy_stream(joiner, requester));
  } else {
    TcpSocket& a = requester.tcp();
    TcpSocket& b = joiner.tcp();
    error_code ec;
    a.non_blocking(true, ec);
    if (!ec) b.non_blocking(true, ec);
    if (ec) {
      // Cannot happen on an open socket; a closed one has nothing to relay.
    } else if (path == PlainPath::splice) {
      auto a_pipe = RelayPipe::open();
      auto b_pipe = RelayPipe::open();
      if (a_pipe && b_pipe) {
        co_await run_both(splice_socket(a, b, *a_pipe), splice_socket(b, a, *b_pipe));
      } else {
        co_await run_both(copy_socket(a, b), copy_socket(b, a));
      }
    } else {
      co_await run_both(copy_socket(a, b), copy_socket(b, a));
    }
  }
  requester.close();
  joiner.close();
}

}  // namespace zantvelk
