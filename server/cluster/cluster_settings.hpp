#pragma once
// The two settings that make a node part of a cluster, read from the environment:
//   ZANTVELK_CLUSTER    one or more NATS URLs, comma-separated
//   ZANTVELK_NODE_ADDR  ADDR:PORT where the other nodes reach this one (TCP for
//                       relays bridged between nodes, UDP for relayed datagrams)
// With ZANTVELK_CLUSTER unset or empty the server is a single node and nothing
// here is used.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "proto/packet.hpp"
#include "server/config/config.hpp"

namespace zantvelk::cluster {

using namespace std::chrono_literals;

// Time limits of the cluster; production uses the defaults, tests shrink them.
struct ClusterTimings {
  std::chrono::milliseconds heartbeat = 1000ms;     // each node says it is alive this often
  std::chrono::milliseconds node_dead_after = 5s;   // silence after which its Velks are offline
  std::chrono::milliseconds remote_send = 30s;      // a send into a remote Velk's queue, room included
  std::chrono::milliseconds locate = 1000ms;        // finding the node a relay waits on
  std::chrono::milliseconds kv_wait = 2000ms;       // one key-value call
  // A registry entry not written again for this long leaves the bucket: the
  // entries of Velks gone offline (and of nodes that died) do not pile up.
  // It must stay well above the registration window plus clock skew: an ID
  // whose entry went can take any timestamp again that the window accepts.
  std::chrono::milliseconds registry_max_age = std::chrono::hours(1);
  // Each node writes the entries of its online Velks again this often.
  std::chrono::milliseconds registry_refresh = std::chrono::minutes(20);
};

struct ClusterSettings {
  std::vector<std::string> nats_urls;
  std::string node_addr;  // as given
  boost::asio::ip::address node_ip;
  std::uint16_t node_port = 0;
  ClusterTimings timings;
};

// Nothing when ZANTVELK_CLUSTER is unset or empty; an error text when either
// variable is malformed or ZANTVELK_NODE_ADDR is missing.
Result<std::optional<ClusterSettings>, std::string> cluster_settings(const EnvLookup& env);

}  // namespace zantvelk::cluster
