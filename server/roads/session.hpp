#pragma once
// One session per accepted connection: the first message chooses its road.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/net/client_stream.hpp"
#include "server/roads/road_context.hpp"

namespace zantvelk {

// Runs the connection's whole exchange. Nothing reads its outcome; the stream is
// closed when the session ends, unless a relay join handed it to another session.
asio::awaitable<void> run_session(ClientStream stream, std::shared_ptr<const RoadContext> roads);

// A connection from another node of a cluster, on the node address: one
// RelayJoin, which the joiner's node forwards for a requester waiting here. It
// runs the joiner road against this node's own waiting requesters; anything
// else ends it silently.
asio::awaitable<void> run_link_session(ClientStream stream, std::shared_ptr<const RoadContext> roads);

}  // namespace zantvelk
