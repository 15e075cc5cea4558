#pragma once
// The companion client's ends of a relayed stream: stdin/stdout or a local TCP
// connection, copied to and from the relay with the server's own two-way pipe
// (server/relay/two_way_pipe.hpp), half-close included.

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "server/net/client_stream.hpp"
#include "server/relay/two_way_pipe.hpp"

namespace zantvelk::velk {

// stdin or stdout, as an end of the two-way pipe. The reactor watches pipes,
// sockets and terminals; Asio lets regular files and /dev/null through
// unwatched, and their reads and writes never wait. The descriptor is made
// non-blocking while in use and its file status flags are put back when it is
// closed: a terminal shared with the shell must not stay non-blocking after we
// exit.
class LocalFd {
 public:
  LocalFd(asio::any_io_executor ex, int fd);
  ~LocalFd() { close(); }
  LocalFd(const LocalFd&) = delete;
  LocalFd& operator=(const LocalFd&) = delete;

  IoAttempt try_read(void* data, std::size_t size);
  IoAttempt try_write(const void* data, std::size_t size, bool more = false);
  bool has_buffered_input() const { return false; }
  void flush() {}  // a pipe or file holds nothing back
  // Closing is how the far end of stdout learns of the end.
  IoAttempt try_shutdown_send();
  asio::awaitable<error_code> wait_ready(IoAttempt::Wait wait);

  void close();

 private:
  asio::posix::stream_descriptor descriptor_;
  int fd_ = -1;
  int original_flags_ = -1;
};

// How a pipe ended: its first error (none for a clean end of both directions)
// and the bytes carried each way.
struct PipeOutcome {
  error_code error;
  std::uint64_t a_to_b = 0;
  std::uint64_t b_to_a = 0;
};

// Both directions between (a_in -> b_out) and (b_in -> a_out). Ends when both
// directions have ended, or at the first error, which the outcome carries.
template <class AIn, class BOut, class BIn, class AOut>
asio::awaitable<PipeOutcome> run_pipe(AIn& a_in, BOut& b_out, BIn& b_in, AOut& a_out) {
  PipeOutcome outcome;
  auto forward = copy_direction(a_in, b_out, outcome.a_to_b);
  auto backward = copy_direction(b_in, a_out, outcome.b_to_a);
  outcome.error = co_await run_two_way(std::move(forward), std::move(backward));
  co_return outcome;
}

}  // namespace zantvelk::velk
