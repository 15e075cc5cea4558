#pragma once
// The roads a session takes after its first message, one file each. Each writes
// at most one refusal and returns; the caller owns the stream and its frame reader.
// The relay access key of the first message has been checked before any road
// is taken.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "server/roads/frame_share.hpp"
#include "server/roads/road_context.hpp"
#include "server/roads/session.hpp"
#include "server/roads/session_roster.hpp"
#include "server/roads/velk_route.hpp"

namespace zantvelk {

// What a session holds for as long as its connection is open, on the heap, so
// that a registered Velk's idle state can take it over when the session's
// coroutines end. In this order: the roster entry names the stream, the reader
// gives its frame back to the budget through the share, and the admission in
// the keep is given back last.
struct SessionParts {
  SessionParts(ClientStream s, std::shared_ptr<const RoadContext> r, ConnectionKeep k)
      : keep(std::move(k)),
        roads(std::move(r)),
        stream(std::move(s)),
        roster_entry(SessionRoster::enter(stream)),
        share(stream, *roads->observer),
        reader(&roads->state->frame_budget, &share) {}
  SessionParts(const SessionParts&) = delete;
  SessionParts& operator=(const SessionParts&) = delete;

  ConnectionKeep keep;
  const std::shared_ptr<const RoadContext> roads;
  ClientStream stream;
  const SessionRoster::Entry roster_entry;
  FrameShare share;
  FrameReader reader;
};

// Writes one ServerError (the observer told first); the session ends afterwards
// whether or not it was written. `road` and the IDs the first message named are
// for the observer: `velk` the ID a Register claimed, `target` the Velk a
// request asked for; 0 (never a Velk ID) when it named none. Plain numbers, so
// that a refusal branch adds little to a long-lived frame.
asio::awaitable<void> refuse(ClientStream& stream, const RoadContext& roads, std::string_view text,
                             Refusal::Road road, VelkId velk = 0, VelkId target = 0);

// registration.cpp. `message` holds the Register; it is released once the Velk
// is registered. Takes the session's parts over: the registered Velk keeps them.
asio::awaitable<void> registration_road(std::unique_ptr<SessionParts> parts, std::unique_ptr<Packet> message);
// presence.cpp
asio::awaitable<void> presence_road(ClientStream& stream, const RoadContext& roads,
                                    const msg::PresenceQuery& query);
// brokering.cpp
asio::awaitable<void> brokering_road(ClientStream& stream, FrameReader& reader, const RoadContext& roads,
                                     const msg::ConnectRequest& request);
// relay_pairing.cpp: the requester's side, after its brokering, and the joiner's.
// `target_id`: the Velk the brokering asked for, for the operator.
asio::awaitable<void> requester_relay_road(ClientStream& stream, FrameReader& reader, const RoadContext& roads,
                                           const SessionToken& token, const VelkRoute& target, VelkId target_id);
// A joiner comes from a Velk, or over a link from the node a Velk joined at
// (whose relay then runs against this node's own requester only).
enum class JoinFrom { velk, other_node };
asio::awaitable<void> joiner_road(ClientStream& stream, const RoadContext& roads, const msg::RelayJoin& join,
                                  JoinFrom from = JoinFrom::velk);
// wake.cpp
asio::awaitable<void> wake_road(ClientStream& stream, const RoadContext& roads, const msg::WakeRequest& request);

}  // namespace zantvelk
