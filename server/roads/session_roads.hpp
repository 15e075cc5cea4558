#pragma once
// The roads a session takes after its first message. Each writes at most one
// refusal and returns; the caller owns the stream and its frame reader.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk {

// Writes one ServerError; the session ends afterwards whether or not it was written.
asio::awaitable<void> refuse(ClientStream& stream, const char* text);

// `message` holds the Register; it is released once the Velk is registered.
asio::awaitable<void> registration_road(ClientStream& stream, FrameReader& reader,
                                        ServerState& state, std::unique_ptr<Packet> message);
asio::awaitable<void> presence_road(ClientStream& stream, ServerState& state,
                                    const msg::PresenceQuery& query);
asio::awaitable<void> brokering_road(ClientStream& stream, FrameReader& reader, ServerState& state,
                                     const msg::ConnectRequest& request);
asio::awaitable<void> joiner_road(ClientStream& stream, ServerState& state, const msg::RelayJoin& join);
asio::awaitable<void> wake_road(ClientStream& stream, ServerState& state, const msg::WakeRequest& request);

}  // namespace zantvelk
