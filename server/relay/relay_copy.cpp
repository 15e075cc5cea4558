#include "server/relay/relay_copy.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <optional>
#include <utility>

#include "server/net/unique_fd.hpp"

namespace zantvelk {

// The relay engine's own access to a plain stream's descriptor, for splice(2);
// the stream joins its reactor (a direction waits on its readiness) and is
// switched to non-blocking mode in the reactor's books too.
class SpliceAccess {
 public:
  static int descriptor(ClientStream& stream, error_code& ec) {
    auto& socket = stream.watched();
    socket.native_non_blocking(true, ec);
    return socket.native_handle();
  }
};

namespace {

using asio::awaitable;

error_code last_system_error() { return {errno, asio::error::get_system_category()}; }

// A direction's running count, passed on to the meter as it grows.
struct MeteredCount {
  std::uint64_t& total;
  RelayMeter* meter;
  RelayDirection direction;

  MeteredCount& operator+=(std::uint64_t n) {
    total += n;
    if (meter) meter->relayed(direction, static_cast<std::size_t>(n));
    return *this;
  }
};

// The kernel pipe a plain direction splices through, so that relayed bytes go
// from one socket to the other without being copied through user space.
struct RelayPipe {
  UniqueFd read_end;
  UniqueFd write_end;

  static std::optional<RelayPipe> open(std::size_t size) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    RelayPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(size)) < 0) return std::nullopt;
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

// One plain direction by splice: socket into the pipe (at most `size`), then
// the pipe into the other socket until it is empty. The same end-of-input and
// error rules as copy_direction. Every splice out is sent at once: holding
// spliced pages back for a fuller segment (SPLICE_F_MORE) measured slower.
awaitable<error_code> splice_direction(ClientStream& from, int in, ClientStream& to, int out, RelayPipe pipe,
                                       std::size_t size, MeteredCount& copied) {
  constexpr unsigned FLAGS = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  PipeTurn turn;
  for (;;) {
    // The pipe is empty here, so EAGAIN can only mean the socket has no data.
    const ssize_t n = ::splice(in, nullptr, pipe.write_end.get(), nullptr, size, FLAGS);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        turn.waited();
        if (auto ec = co_await from.wait_ready(IoAttempt::Wait::read)) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
      continue;
    }
    for (auto in_pipe = static_cast<std::size_t>(n); in_pipe > 0;) {
      const ssize_t w = ::splice(pipe.read_end.get(), nullptr, out, nullptr, in_pipe, FLAGS);
      if (w > 0) {
        in_pipe -= static_cast<std::size_t>(w);
      } else if (w == 0) {
        co_return PipeError::write_zero;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        turn.waited();
        if (auto ec = co_await to.wait_ready(IoAttempt::Wait::write)) co_return ec;
      } else if (errno != EINTR) {
        co_return last_system_error();
      }
    }
    copied += static_cast<std::uint64_t>(n);
    if (turn.spent(static_cast<std::size_t>(n))) co_await yield_turn();
  }
  co_return co_await shutdown_sending(to);
}

// `copied`: the direction's running count of relayed bytes (for the operator).
awaitable<error_code> relay_direction(ClientStream& from, ClientStream& to, RelayOptions options,
                                      MeteredCount& copied) {
  if (!from.is_tls() && !to.is_tls()) {
    if (auto pipe = RelayPipe::open(options.pipe_size)) {
      error_code ec;
      const int in = SpliceAccess::descriptor(from, ec);
      const int out = ec ? -1 : SpliceAccess::descriptor(to, ec);
      if (ec) co_return ec;
      ignore_sigpipe();
      const std::size_t size = std::min(options.splice_size, options.pipe_size);
      co_return co_await splice_direction(from, in, to, out, std::move(*pipe), size, copied);
    }
    // No descriptors to spare for a pipe: the copy TLS uses, through the buffer.
  }
  if (from.is_tls()) {
    co_return co_await copy_direction<TLS_RELAY_BUFFER_SIZE>(from, to, copied, options.coalesce);
  }
  co_return co_await copy_direction(from, to, copied, options.coalesce);
}

}  // namespace

awaitable<RelayOutcome> relay_streams(ClientStream& requester, ClientStream& joiner, RelayOptions options) {
  RelayOutcome outcome;
  requester.read_in_bulk();
  joiner.read_in_bulk();
  MeteredCount up{outcome.up, options.meter, RelayDirection::up};
  MeteredCount down{outcome.down, options.meter, RelayDirection::down};
  auto forward = relay_direction(requester, joiner, options, up);
  auto backward = relay_direction(joiner, requester, options, down);
  outcome.error = co_await run_two_way(std::move(forward), std::move(backward));
  requester.close();
  if (outcome.error && options.reset_joiner_on_error) {
    joiner.close_with_reset();
  } else {
    joiner.close();
  }
  co_return outcome;
}

}  // namespace zantvelk
