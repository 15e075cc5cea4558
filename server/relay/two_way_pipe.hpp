#pragma once
// The two-way pipe: bytes copied between two ends in both directions at once,
// with half-close. The server's relay and the companion client's forwarding
// both run on it.
//
// An end offers the non-blocking attempts of ClientStream (try_read, try_write,
// try_shutdown_send), has_buffered_input, flush, and a wait for the readiness
// an attempt asked for (wait_ready). Each direction reads into its own buffer, writes all of it out,
// and on a clean end of input (eof) ends the destination's sending side while
// the other direction goes on. The first error in either direction ends both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/client_stream.hpp"

namespace zantvelk {

// Bytes a direction holds in user space at any time: a slow reader on one side
// slows the other side's sender by back-pressure, never by growing memory.
inline constexpr std::size_t PIPE_BUFFER_SIZE = 8192;

// Bytes a direction moves before it lets its worker run other handlers: one
// busy pipe never holds a worker for long, however fast its source sends.
inline constexpr std::size_t PIPE_TURN_BYTES = 128 * 1024;

// The error of a write that accepted no bytes.
enum class PipeError { write_zero = 1 };

const boost::system::error_category& pipe_error_category();

inline boost::system::error_code make_error_code(PipeError e) {
  return {static_cast<int>(e), pipe_error_category()};
}

}  // namespace zantvelk

template <>
struct boost::system::is_error_code_enum<zantvelk::PipeError> : std::true_type {};

namespace zantvelk {

// Counts what a direction moved in its current turn.
class PipeTurn {
 public:
  // True when the turn is over: the caller yields, and a new turn begins.
  bool spent(std::size_t n) {
    used_ += n;
    if (used_ < PIPE_TURN_BYTES) return false;
    used_ = 0;
    return true;
  }
  // A wait for readiness goes through the scheduler anyway.
  void waited() { used_ = 0; }

 private:
  std::size_t used_ = 0;
};

// Lets the other handlers of this coroutine's executor run first.
inline asio::awaitable<void> yield_turn() {
  auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Ends `to`'s sending side, waiting for the socket as needed.
template <class End>
asio::awaitable<error_code> shutdown_sending(End& to) {
  for (;;) {
    const IoAttempt step = to.try_shutdown_send();
    if (!step.must_wait()) co_return step.ec;
    if (auto ec = co_await to.wait_ready(step.wait)) co_return ec;
  }
}

// What a direction left waiting in its destination socket for a full segment
// (writes with `more`); sent before the direction waits, so nothing
// relayed is ever held back while the direction is idle.
template <class End>
class HeldOutput {
 public:
  explicit HeldOutput(End& to) : to_(to) {}
  void held() { held_ = true; }
  void flush() {
    if (held_) to_.flush();
    held_ = false;
  }

 private:
  End& to_;
  bool held_ = false;
};

// Writes [data, data + size) to `to`, waiting for room as needed. `more`: the
// source has more right away.
template <class End>
asio::awaitable<error_code> write_all(End& to, const unsigned char* data, std::size_t size, bool more,
                                      HeldOutput<End>& output, PipeTurn& turn) {
  while (size > 0) {
    const IoAttempt write = to.try_write(data, size, more);
    if (write.must_wait()) {
      turn.waited();
      output.flush();
      if (auto ec = co_await to.wait_ready(write.wait)) co_return ec;
      continue;
    }
    if (write.ec) co_return write.ec;
    if (write.bytes == 0) co_return PipeError::write_zero;
    if (more) output.held();
    data += write.bytes;
    size -= write.bytes;
  }
  co_return error_code{};
}

// One direction: read until a clean end of input, write everything, then end
// the destination's sending side. Nothing is held back for a later write in
// user space; what waits in the socket for a full segment is flushed before
// every wait. `copied` counts the bytes written to `to` (anything with += of a
// count: a plain integer, or a meter). Returns the first error.
//
// `BUFFER`: the bytes it holds at most; PIPE_BUFFER_SIZE unless the caller
// has reason for another size (a TLS relay takes whole records).
template <std::size_t BUFFER = PIPE_BUFFER_SIZE, class From, class To, class Count>
asio::awaitable<error_code> copy_direction(From& from, To& to, Count& copied, bool coalesce = true) {
  std::array<unsigned char, BUFFER> buffer;
  PipeTurn turn;
  HeldOutput<To> output(to);
  for (;;) {
    const IoAttempt read = from.try_read(buffer.data(), buffer.size());
    if (read.must_wait()) {
      turn.waited();
      output.flush();
      if (auto ec = co_await from.wait_ready(read.wait)) co_return ec;
      continue;
    }
    if (read.ec == asio::error::eof) break;
    if (read.ec) co_return read.ec;  // on TLS also a cut without closure alert
    // A full buffer, or bytes still inside the source's TLS session: more is
    // (very likely) there at once.
    const bool more = coalesce && (read.bytes == buffer.size() || from.has_buffered_input());
    if (auto ec = co_await write_all(to, buffer.data(), read.bytes, more, output, turn)) co_return ec;
    copied += read.bytes;
    // What waits for a full segment stays there over a turn: the direction
    // runs again as soon as the other handlers have, and flushing at every
    // turn sent a small segment (and woke the reader) per turn for nothing.
    if (turn.spent(read.bytes)) co_await yield_turn();
  }
  output.flush();
  co_return co_await shutdown_sending(to);
}

// Ends both directions on the first one that fails; a direction that ends
// cleanly lets the other one go on.
struct PipeCancelOnFailure {
  asio::cancellation_type_t operator()(const std::exception_ptr& ex, const error_code& ec) const {
    return (ex || ec) ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// Runs both directions on this coroutine's executor until both have ended, or
// until the first fails (the other is then cancelled where it stands). Returns
// the first error, or success.
inline asio::awaitable<error_code> run_two_way(asio::awaitable<error_code> forward,
                                               asio::awaitable<error_code> backward) {
  auto executor = co_await asio::this_coro::executor;
  // Both directions run on this executor, so the cancellation the group sends
  // to one is delivered on the same thread as its operations.
  const PipeCancelOnFailure cancel_on_failure{};
  auto [order, forward_ex, forward_ec, backward_ex, backward_ec] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(forward), asio::deferred),
                                                       asio::co_spawn(executor, std::move(backward), asio::deferred))
          .async_wait(cancel_on_failure, asio::use_awaitable);
  if (forward_ex) std::rethrow_exception(forward_ex);
  if (backward_ex) std::rethrow_exception(backward_ex);
  // The direction that finished first failed first; the other may only have
  // been cancelled because of it.
  if (order[0] == 0) co_return forward_ec ? forward_ec : backward_ec;
  co_return backward_ec ? backward_ec : forward_ec;
}

}  // namespace zantvelk
