#pragma once
// Copying a relayed stream to a local end and back, in both directions at once,
// with half-close: the end of one direction is passed on as the end of the
// sending side (TCP shutdown, TLS close_notify, closing stdout) while the other
// direction keeps flowing. An error in either direction closes everything.

#include <array>
#include <cstdint>
#include <functional>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/net/client_stream.hpp"

namespace zantvelk::velk {

// stdin or stdout. The reactor watches pipes, sockets and terminals; Asio lets
// regular files and /dev/null through unwatched, since their reads and writes
// never wait. The descriptor's file status flags are put back when it is closed:
// a terminal shared with the shell must not stay non-blocking after we exit.
class LocalFd {
 public:
  LocalFd(asio::any_io_executor ex, int fd);
  ~LocalFd() { close(); }
  LocalFd(const LocalFd&) = delete;
  LocalFd& operator=(const LocalFd&) = delete;

  using executor_type = asio::any_io_executor;
  executor_type get_executor() { return descriptor_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return descriptor_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return descriptor_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Closes the descriptor; for stdout this is how the far end learns of the end.
  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
  int fd_ = -1;
  int original_flags_ = -1;
};

// Ends the sending side of each kind of destination, keeping its receiving side.
asio::awaitable<error_code> shutdown_send(ClientStream& stream);
asio::awaitable<error_code> shutdown_send(asio::ip::tcp::socket& socket);
asio::awaitable<error_code> shutdown_send(LocalFd& fd);

// Closes both ends, so that the other direction's pending operation fails at once.
void close_end(ClientStream& stream);
void close_end(asio::ip::tcp::socket& socket);
void close_end(LocalFd& fd);

inline constexpr std::size_t PIPE_CHUNK = 16 * 1024;

// One direction: read until end of input, write everything, then end the
// destination's sending side. Returns the first error (end of input is none);
// `copied` counts the bytes written to `to`.
template <class Source, class Sink>
asio::awaitable<error_code> copy_direction(Source& from, Sink& to, std::uint64_t& copied) {
  std::array<std::uint8_t, PIPE_CHUNK> buffer;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
      copied += written;
      if (wec) co_return wec;
    }
    if (rec == asio::error::eof) co_return co_await shutdown_send(to);
    if (rec) co_return rec;
  }
}

// How a pipe ended: its first error (none for a clean end of both directions)
// and the bytes carried each way.
struct PipeOutcome {
  error_code error;
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
};

// Both directions between (a_in -> b_out) and (b_in -> a_out). Ends when both
// directions have ended, or at the first error, which closes all ends.
template <class AIn, class BOut, class BIn, class AOut>
asio::awaitable<PipeOutcome> run_pipe(AIn& a_in, BOut& b_out, BIn& b_in, AOut& a_out) {
  auto ex = co_await asio::this_coro::executor;
  PipeOutcome outcome;
  error_code& first = outcome.error;
  auto abort_all = [&](error_code ec) {
    if (!ec || first) return;
    first = ec;
    close_end(a_in);
    close_end(b_out);
    close_end(b_in);
    close_end(a_out);
  };
  auto one_way = [&](auto& from, auto& to, std::uint64_t& copied) -> asio::awaitable<void> {
    abort_all(co_await copy_direction(from, to, copied));
  };
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(ex, one_way(a_in, b_out, outcome.a_to_b), asio::deferred),
      asio::co_spawn(ex, one_way(b_in, a_out, outcome.b_to_a), asio::deferred))
      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  co_return outcome;
}

}  // namespace zantvelk::velk
