#pragma once
// One request/answer step with the server, turned into the client's terms: the
// expected message, or a Failure whose exit code tells a refusal (ServerError),
// a time-out, a dropped connection and a protocol violation apart.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "tools/velk_failure.hpp"

namespace zantvelk::velk {

// The message name as the protocol spells it, e.g. "RelayReady".
std::string_view packet_name(PacketType type);

// How a session token appears in the client's lines: eight lower-case hex
// digits of HMAC-SHA-256 under a key drawn at random once per process. The same
// token gives the same tag within one run, which ties a relay's lines together;
// the token itself, which admits whoever holds it to that relay until it is
// used, is never printed. The tag is the server log's form, under a key of this
// client's own, so the two do not match.
std::string token_tag(const SessionToken& token);

// Replaces control characters and backslashes with \xNN escapes, so a text that
// came from the network always prints as one line.
std::string printable(std::string_view text);

// Reads the next message within `limit`. A ServerError becomes a Failure with the
// refusal's exit code; so do a time-out, a closed connection and a malformed frame.
asio::awaitable<Result<Packet, Failure>> read_answer(ClientStream& stream, FrameReader& reader,
                                                     std::chrono::milliseconds limit, std::string_view awaited);

// As read_answer, and the message must be of type T.
template <class T>
asio::awaitable<Result<T, Failure>> expect_answer(ClientStream& stream, FrameReader& reader,
                                                  std::chrono::milliseconds limit) {
  const auto type = packet_type(Packet{T{}});
  auto answer = co_await read_answer(stream, reader, limit, packet_name(type));
  if (!answer) co_return answer.error();
  if (auto* m = std::get_if<T>(&*answer)) co_return std::move(*m);
  co_return Failure{ExitCode::Failure, "unexpected " + std::string(packet_name(packet_type(*answer))) +
                                           " from server (awaiting " + std::string(packet_name(type)) + ")"};
}

asio::awaitable<Result<void, Failure>> send(ClientStream& stream, const Packet& packet);

// The candidate text this client reports: the local address of its connection to
// the server. The server carries it to the peer unread.
std::string local_candidate(ClientStream& stream);

}  // namespace zantvelk::velk
