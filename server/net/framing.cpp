#include "server/net/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "server/net/runtime_clock.hpp"

namespace zantvelk {

namespace {

using asio::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

enum class AtOnce { Done, Wait, Failed };

// Reads what the stream holds already, without waiting: a client's first
// message is usually in the socket by the time its session starts, and reading
// it here takes no timer, no reactor turn and no suspension (and, on a plain
// stream, no epoll registration: see ClientStream's unwatched descriptor).
AtOnce read_at_once(ClientStream& stream, FrameReader& reader, error_code& ec) {
  while (!reader.done()) {
    const auto buffer = reader.missing();
    if (reader.done()) break;  // the body could not grow within the budget
    const IoAttempt attempt = stream.try_read(buffer.data(), buffer.size());
    if (attempt.must_wait()) return AtOnce::Wait;
    if (attempt.ec) {
      ec = attempt.ec;
      return AtOnce::Failed;
    }
    reader.advance(attempt.bytes);
  }
  return AtOnce::Done;
}

// Writes what the stream takes at once, without waiting; the number of bytes
// written (all of a small message, as a rule), or 0 with `ec` set.
std::size_t write_at_once(ClientStream& stream, std::span<const std::uint8_t> bytes, error_code& ec) {
  const IoAttempt attempt = stream.try_write(bytes.data(), bytes.size());
  ec = attempt.ec;
  return attempt.bytes;
}

}  // namespace

PacketError stream_error(const error_code& ec) {
  if (ec == asio::error::eof) return PacketError::io("early eof");
  return PacketError::io(ec.message());
}

ReadOutcome take_frame(FrameReader& reader) {
  if (reader.over_budget()) {
    // The reader stays stopped, so every later read on this connection ends
    // the same way: the connection is to be closed.
    return PacketError::io("frame memory budget exhausted");
  }
  if (reader.too_large()) {
    auto n = reader.announced();
    reader.reset();
    return PacketError::too_large(n);
  }
  // Decoding comes before the reset because it reads the body held by the reader.
  auto decoded = decode_packet(reader.body());
  reader.reset();
  if (!decoded.has_value()) return decoded.error();
  return std::move(*decoded);
}

asio::awaitable<ReadOutcome> read_packet(ClientStream& stream, FrameReader& reader,
                                         std::chrono::milliseconds limit) {
  error_code at_once_ec;
  const AtOnce at_once = read_at_once(stream, reader, at_once_ec);
  if (at_once == AtOnce::Done) co_return take_frame(reader);
  if (at_once == AtOnce::Failed) co_return stream_error(at_once_ec);
  // The deadline is armed only for a message that has to be waited for.
  RuntimeTimer deadline(stream.get_executor(), limit);
  while (!reader.done()) {
    const auto buffer = missing_buffer(reader);
    if (reader.done()) break;  // the body could not grow within the budget
    auto [order, read_ec, n, timer_ec] =
        co_await make_parallel_group(stream.async_read_some(buffer, deferred),
                                     deadline.async_wait(deferred))
            .async_wait(wait_for_one(), asio::use_awaitable);
    reader.advance(n);  // keep bytes even if the timer won
    if (reader.done()) break;
    if (order[0] == 1) co_return TimedOut{};
    if (read_ec) co_return stream_error(read_ec);
  }
  co_return take_frame(reader);
}

std::vector<std::uint8_t> frame_bytes(const Packet& packet, PacketError& error) {
  std::vector<std::uint8_t> frame;
  frame.reserve(68);  // prefix + the body's initial 64 bytes
  // Room for the prefix, filled in once the body's length is known; a successful frame is thus
  // never empty.
  frame.resize(4);
  auto encoded = encode_packet_into(packet, frame);
  if (!encoded.has_value()) {
    error = encoded.error();
    return {};
  }
  auto n = static_cast<std::uint32_t>(frame.size() - 4);
  // Big-endian: a 300-byte body gives 0, 0, 1, 44.
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  return frame;
}

asio::awaitable<Result<void, PacketError>> write_packet(ClientStream& stream, const Packet& packet) {
  PacketError error;
  auto frame = frame_bytes(packet, error);
  if (frame.empty()) co_return error;
  // Prefix and body go out in one write: the same bytes on the wire, one system
  // call and (with no-delay) one segment instead of two.
  error_code send_ec;
  const std::size_t sent = write_at_once(stream, frame, send_ec);
  if (send_ec) co_return stream_error(send_ec);
  if (sent == frame.size()) co_return Result<void, PacketError>{};
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(frame) + sent,
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return stream_error(ec);
  co_return Result<void, PacketError>{};
}

asio::awaitable<Result<void, PacketError>> write_packet(ClientStream& stream, const Packet& packet,
                                                        std::chrono::milliseconds limit) {
  PacketError error;
  auto frame = frame_bytes(packet, error);
  if (frame.empty()) co_return error;
  error_code send_ec;
  const std::size_t sent = write_at_once(stream, frame, send_ec);
  if (send_ec) co_return stream_error(send_ec);
  if (sent == frame.size()) co_return Result<void, PacketError>{};
  RuntimeTimer deadline(stream.get_executor(), limit);
  auto [order, ec, n, timer_ec] =
      co_await make_parallel_group(asio::async_write(stream, asio::buffer(frame) + sent, deferred),
                                   deadline.async_wait(deferred))
          .async_wait(wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 && n < frame.size() - sent) co_return PacketError::io("timed out");
  if (ec) co_return stream_error(ec);
  co_return Result<void, PacketError>{};
}

}  // namespace zantvelk
