#pragma once
// What every road is given besides its connection. Made once at start-up (and
// by the in-process test server the same way), shared by every session.

#include <memory>

#include "server/relay/relay_workers.hpp"
#include "server/roads/road_observer.hpp"
#include "server/roads/velk_directory.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk {

struct RoadContext {
  // This server's state: time limits, frame budget, replay table, relay key
  // check, the hand-overs.
  std::shared_ptr<ServerState> state;
  // The registry and the other Velks, on this server or across a cluster.
  std::shared_ptr<VelkDirectory> directory;
  // Who watches the roads (the operator's log and metrics); it must outlive
  // every session.
  RoadObserver* observer = &RoadObserver::none();
  // The workers relays are spread over; null: a relay runs on the worker of
  // the session that paired it.
  std::shared_ptr<RelayWorkers> relay_workers;
};

}  // namespace zantvelk
