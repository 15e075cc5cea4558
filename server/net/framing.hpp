#pragma once
// Reading and writing one framed message on a stream.

#include <chrono>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"

namespace zantvelk {

// The deadline passed before the frame was complete; the reader keeps what arrived.
struct TimedOut {};

// The outcome of one read: a message, a codec or stream error, or the deadline.
using ReadOutcome = std::variant<Packet, PacketError, TimedOut>;

// Reads one frame within `limit` (counted from the call) and decodes it.
// Keeps a partial frame in `reader` on time-out; never writes.
asio::awaitable<ReadOutcome> read_packet(ClientStream& stream, FrameReader& reader,
                                         std::chrono::milliseconds limit);

// Encodes `packet` and writes it as one frame: the prefix, then the body.
// Nothing is written when encoding fails.
asio::awaitable<Result<void, PacketError>> write_packet(ClientStream& stream, const Packet& packet);

// As write_packet, but gives up (and reports Io "timed out") when the write has not
// completed within `limit`; the stream is then unusable.
asio::awaitable<Result<void, PacketError>> write_packet(ClientStream& stream, const Packet& packet,
                                                        std::chrono::milliseconds limit);

}  // namespace zantvelk

namespace zantvelk {

// The buffer the next read of `reader` should fill.
inline asio::mutable_buffer missing_buffer(FrameReader& reader) {
  auto s = reader.missing();
  return {s.data(), s.size()};
}

// The PacketError for a failed stream operation ("early eof" at end of stream).
PacketError stream_error(const error_code& ec);

// Turns a done frame in `reader` (complete, too large, or stopped by the
// budget) into the read's outcome and resets the reader for the next frame (a
// reader stopped by the budget stays stopped: Io on every later read).
ReadOutcome take_frame(FrameReader& reader);

// The whole frame of `packet` (prefix and body) in one buffer; empty on failure,
// with `error` set.
std::vector<std::uint8_t> frame_bytes(const Packet& packet, PacketError& error);

}  // namespace zantvelk
