#include "server/relay/relay_copy.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/runtime/accept_loop.hpp"
#include "server/net/detached_tls.hpp"
#include "server/net/unique_fd.hpp"

namespace zantvelk {

static_assert(RELAY_RESERVED_DESCRIPTORS >= 2 * MAX_CONNECTIONS,
              "every admitted connection and its joiner must keep a descriptor");

namespace {

using asio::awaitable;

// I/O results as values, not exceptions.
constexpr auto use_result = asio::as_tuple(asio::use_awaitable);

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

error_code last_system_error() { return {errno, asio::error::get_system_category()}; }

// ---------------------------------------------------------------------------
// Descriptors beyond the two sockets.
//
// A relay on its own descriptors holds, besides its two sockets, one epoll set
// per direction and, to splice, one pipe per direction: 2 + 4 more. They come
// out of the open-file limit that every admitted connection needs too, so a
// relay takes them only while what is left still leaves room for the most
// connections the server admits, each with a joiner; otherwise it makes do
// with fewer (recv/send instead of splice) or none (through the reactor).

std::atomic<long> extra_descriptors_in_use{0};

class DescriptorLease {
 public:
  static std::optional<DescriptorLease> take(long count) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const long budget = limit.rlim_cur == RLIM_INFINITY
                            ? std::numeric_limits<long>::max() / 2
                            : static_cast<long>(limit.rlim_cur) - static_cast<long>(RELAY_RESERVED_DESCRIPTORS);
    long in_use = extra_descriptors_in_use.load();
    do {
      if (in_use + count > budget) return std::nullopt;
    } while (!extra_descriptors_in_use.compare_exchange_weak(in_use, in_use + count));
    return DescriptorLease(count);
  }
  DescriptorLease(DescriptorLease&& other) noexcept : count_(std::exchange(other.count_, 0)) {}
  DescriptorLease& operator=(DescriptorLease&& other) noexcept {
    std::swap(count_, other.count_);
    return *this;
  }
  ~DescriptorLease() { extra_descriptors_in_use -= count_; }

 private:
  explicit DescriptorLease(long count) : count_(count) {}
  long count_;
};

// ---------------------------------------------------------------------------
// Readiness waits of one direction on its own descriptors, through a private
// epoll set that the io_context's reactor sees as a single descriptor.
//
// The relayed sockets themselves are out of the reactor. Its registration is
// permanent and edge-triggered: every segment that arrives on a socket in full
// flow would wake a worker blocked in epoll_wait, which finds nothing to do,
// hands the reactor to another worker and goes back to sleep. Here a socket is
// armed one-shot, for the one event the direction waits for, only after a
// system call has returned EAGAIN; a stream that keeps the direction busy
// causes no wakeups at all.
class Readiness {
 public:
  static std::optional<Readiness> open(const asio::any_io_executor& executor) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Readiness readiness(executor);
    error_code ec;
    readiness.watcher_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return std::nullopt;
    }
    return readiness;
  }

  // Completes once `fd` is ready for `events` (EPOLLIN or EPOLLOUT), has an
  // error, or hung up.
  awaitable<error_code> wait(int fd, std::uint32_t events) {
    epoll_event armed{};
    armed.events = events | EPOLLONESHOT;
    armed.data.fd = fd;
    const bool known = fd == known_[0] || fd == known_[1];
    if (::epoll_ctl(watcher_.native_handle(), known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &armed) != 0) {
      co_return last_system_error();
    }
    if (!known) known_[known_[0] < 0 ? 0 : 1] = fd;
    for (;;) {
      auto [ec] = co_await watcher_.async_wait(asio::posix::descriptor_base::wait_read, use_result);
      if (ec) co_return ec;
      // Takes the event (and with it the one-shot arming) off the set.
      epoll_event fired{};
      const int n = ::epoll_wait(watcher_.native_handle(), &fired, 1, 0);
      if (n > 0) co_return error_code{};
      if (n < 0 && errno != EINTR) co_return last_system_error();
    }
  }

 private:
  explicit Readiness(const asio::any_io_executor& executor) : watcher_(executor) {}

  asio::posix::stream_descriptor watcher_;  // owns the epoll descriptor
  int known_[2] = {-1, -1};                 // sockets already in the set
};

// ---------------------------------------------------------------------------
// Through the reactor, with the streams' own operations: the way when no
// descriptor can be spared. Neither stream kind buffers written bytes (an
// async_write_some has handed them to the socket when it completes), so
// flushing before a wait has nothing to do.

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

// ---------------------------------------------------------------------------
// Plain TCP on the relay's own descriptors.

error_code shutdown_sending(int fd) {
  if (::shutdown(fd, SHUT_WR) != 0 && errno != ENOTCONN) return last_system_error();
  return {};  // a peer that is gone already counts as shut down
}

// Writes [data, data + size) to a non-blocking socket, waiting for room as needed.
awaitable<error_code> send_all(int fd, Readiness& readiness, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      co_return RelayError::write_zero;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ec = co_await readiness.wait(fd, EPOLLOUT)) co_return ec;
    } else if (errno != EINTR) {
      co_return last_system_error();
    }
  }
  co_return error_code{};
}

// One direction by recv into the buffer and send of all of it. Nothing is
// held back for a later write, so there is nothing to flush before a wait.
awaitable<error_code> copy_socket(int from, int to, Readiness readiness) {
  std::array<unsigned char, RELAY_BUFFER_SIZE> buffer;
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      if (auto ec = co_await send_all(to, readiness, buffer.data(), static_cast<std::size_t>(n))) co_return ec;
    } else if (n == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ec = co_await readiness.wait(from, EPOLLIN)) co_return ec;
    } else if (errno != EINTR) {
      co_return last_system_error();
    }
  }
  co_return shutdown_sending(to);
}

// A kernel pipe of RELAY_BUFFER_SIZE bytes: the direction's buffer when it
// splices, so that relayed bytes go from one socket to the other without
// being copied through user space.
struct RelayPipe {
  UniqueFd read_end;
  UniqueFd write_end;

  static std::optional<RelayPipe> open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    RelayPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(RELAY_BUFFER_SIZE)) < 0) return std::nullopt;
    return pipe;
  }
};

// splice(2) into a socket has no MSG_NOSIGNAL: a peer gone at the wrong moment
// raises SIGPIPE, whose default action ends the process. Its disposition is
// process-wide, so it is set to ignore, unless the program installed a handler.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current{};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore{};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      ::sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

// One direction by splice: socket into the pipe (at most RELAY_BUFFER_SIZE
// bytes), then the pipe into the other socket until it is empty.
awaitable<error_code> splice_socket(int from, int to, Readiness readiness, RelayPipe pipe) {
  constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  for (;;) {
    // The pipe is empty here, so EAGAIN can only mean the socket has no data.
    const ssize_t n = ::splice(from, nullptr, pipe.write_end.get(), nullptr, RELAY_BUFFER_SIZE, FLAGS);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ec = co_await readiness.wait(from, EPOLLIN)) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
      continue;
    }
    for (auto held = static_cast<std::size_t>(n); held > 0;) {
      const ssize_t w = ::splice(pipe.read_end.get(), nullptr, to, nullptr, held, FLAGS);
      if (w > 0) {
        held -= static_cast<std::size_t>(w);
      } else if (w == 0) {
        co_return RelayError::write_zero;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ec = co_await readiness.wait(to, EPOLLOUT)) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
    }
  }
  co_return shutdown_sending(to);
}

// ---------------------------------------------------------------------------
// TLS on the relay's own descriptors: each session reads and writes its socket
// itself (DetachedTls), and the direction waits whenever it says it must.

error_code tls_error(const DetachedTls& tls, int result) {
  const int reason = SSL_get_error(tls.ssl(), result);
  if (reason == SSL_ERROR_SYSCALL) return tls.socket_error();
  const auto code = static_cast<int>(ERR_get_error());
  return code != 0 ? error_code(code, asio::error::get_ssl_category())
                   : error_code(asio::ssl::error::unexpected_result);
}

// What to do after an SSL call that did not complete: wait for the socket (and
// say which way), or fail.
struct TlsStep {
  std::uint32_t wait_for = 0;  // EPOLLIN or EPOLLOUT; 0 with ec set: failed
  error_code ec;
};

TlsStep retry_or_fail(const DetachedTls& tls, int result) {
  switch (SSL_get_error(tls.ssl(), result)) {
    case SSL_ERROR_WANT_READ:
      // More input is needed but none will come.
      if (tls.transport_ended()) return {0, asio::ssl::error::stream_truncated};
      return {EPOLLIN, {}};
    case SSL_ERROR_WANT_WRITE:
      return {EPOLLOUT, {}};
    default:
      return {0, tls_error(tls, result)};
  }
}

awaitable<error_code> tls_write_all(DetachedTls& to, Readiness& readiness, const unsigned char* data,
                                    std::size_t size) {
  while (size > 0) {
    ERR_clear_error();
    const int n = SSL_write(to.ssl(), data, static_cast<int>(size));
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    const TlsStep step = retry_or_fail(to, n);
    if (step.ec) co_return step.ec;
    if (auto ec = co_await readiness.wait(to.fd(), step.wait_for)) co_return ec;
  }
  co_return error_code{};
}

// The closure alert, once. SSL_shutdown is called again only while the alert
// has not been written (WANT_WRITE), when it resends it; after that a call
// would go on to read the peer's alert, which is the other direction's input.
awaitable<error_code> tls_shutdown_sending(DetachedTls& to, Readiness& readiness) {
  for (;;) {
    ERR_clear_error();
    const int result = SSL_shutdown(to.ssl());
    if (result >= 0) co_return error_code{};
    if (SSL_get_error(to.ssl(), result) != SSL_ERROR_WANT_WRITE) co_return tls_error(to, result);
    if (auto ec = co_await readiness.wait(to.fd(), EPOLLOUT)) co_return ec;
  }
}

awaitable<error_code> copy_tls(DetachedTls& from, DetachedTls& to, Readiness readiness) {
  std::array<unsigned char, RELAY_BUFFER_SIZE> buffer;
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(from.ssl(), buffer.data(), static_cast<int>(buffer.size()));
    if (n > 0) {
      if (auto ec = co_await tls_write_all(to, readiness, buffer.data(), static_cast<std::size_t>(n))) {
        co_return ec;
      }
      continue;
    }
    if (SSL_get_error(from.ssl(), n) == SSL_ERROR_ZERO_RETURN) break;  // the peer's closure alert
    const TlsStep step = retry_or_fail(from, n);
    if (step.ec == asio::ssl::error::stream_truncated) break;  // see is_end_of_input
    if (step.ec) co_return step.ec;
    if (auto ec = co_await readiness.wait(from.fd(), step.wait_for)) co_return ec;
  }
  co_return co_await tls_shutdown_sending(to, readiness);
}

// ---------------------------------------------------------------------------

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
  // group sends to one is delivered on the worker that runs its operations.
  const CancelOnFailure cancel_on_failure{};
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(a_to_b), asio::deferred),
      asio::co_spawn(executor, std::move(b_to_a), asio::deferred))
      .async_wait(cancel_on_failure, use_result);
}

// Takes a plain socket out of the reactor: from here on the relay owns the
// descriptor and makes its system calls itself.
UniqueFd take_descriptor(ClientStream::TcpSocket& socket) {
  error_code ec;
  const int fd = socket.release(ec);
  if (ec || fd < 0) return {};
  UniqueFd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return {};
  return owned;
}

// Both directions on the relay's own descriptors; false if they could not be
// had (nothing has been changed then).
awaitable<bool> relay_directly(ClientStream& requester, ClientStream& joiner) {
  const bool tls = requester.is_tls();
  auto lease = DescriptorLease::take(tls ? 2 : 6);
  const bool may_splice = !tls && lease.has_value();
  if (!lease && !tls) lease = DescriptorLease::take(2);  // recv/send instead of splice
  if (!lease) co_return false;
  auto executor = co_await asio::this_coro::executor;
  auto forward = Readiness::open(executor);
  auto backward = Readiness::open(executor);
  if (!forward || !backward) co_return false;

  if (tls) {
    auto a = DetachedTls::detach(*requester.tls());
    if (!a) co_return false;
    auto b = DetachedTls::detach(*joiner.tls());
    if (!b) co_return true;  // the requester's session is off its stream already: end the relay
    co_await run_both(copy_tls(*a, *b, std::move(*forward)), copy_tls(*b, *a, std::move(*backward)));
    co_return true;
  }

  std::optional<RelayPipe> forward_pipe;
  std::optional<RelayPipe> backward_pipe;
  if (may_splice) {
    forward_pipe = RelayPipe::open();
    backward_pipe = RelayPipe::open();
  }
  const UniqueFd a = take_descriptor(requester.tcp());
  const UniqueFd b = take_descriptor(joiner.tcp());
  if (!a || !b) co_return true;
  if (forward_pipe && backward_pipe) {
    ignore_sigpipe();
    co_await run_both(splice_socket(a.get(), b.get(), std::move(*forward), std::move(*forward_pipe)),
                      splice_socket(b.get(), a.get(), std::move(*backward), std::move(*backward_pipe)));
  } else {
    co_await run_both(copy_socket(a.get(), b.get(), std::move(*forward)),
                      copy_socket(b.get(), a.get(), std::move(*backward)));
  }
  co_return true;
}

}  // namespace

const boost::system::error_category& relay_error_category() {
  static const RelayErrorCategory category;
  return category;
}

awaitable<void> relay_streams(ClientStream& requester, ClientStream& joiner) {
  const bool relayed = requester.is_tls() == joiner.is_tls() && co_await relay_directly(requester, joiner);
  if (!relayed) co_await run_both(copy_stream(requester, joiner), copy_stream(joiner, requester));
  requester.close();
  joiner.close();
}

}  // namespace zantvelk
