#pragma once
// One session per accepted connection: the first message chooses its road.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "server/net/client_stream.hpp"
#include "server/net/task_group.hpp"
#include "server/roads/road_context.hpp"

namespace zantvelk {

// What a connection keeps for as long as it is open, whichever of its tasks
// holds it: the task group of the worker it runs on, which its tasks join, and
// what its admission gave out (given back when the keep goes).
struct ConnectionKeep {
  TaskGroup* group = nullptr;
  std::shared_ptr<void> admission;
};

// Runs the connection's whole exchange. Nothing reads its outcome; the stream is
// closed when the session ends, unless a relay join handed it to another session.
// A registered Velk's session ends once the Velk is registered: from then on
// the Velk waits without a coroutine, in `keep.group` (see registration_road).
asio::awaitable<void> run_session(ClientStream stream, std::shared_ptr<const RoadContext> roads, ConnectionKeep keep);

// A connection from another node of a cluster, on the node address: one
// RelayJoin, which the joiner's node forwards for a requester waiting here. It
// runs the joiner road against this node's own waiting requesters; anything
// else ends it silently.
asio::awaitable<void> run_link_session(ClientStream stream, std::shared_ptr<const RoadContext> roads,
                                       ConnectionKeep keep);

}  // namespace zantvelk
