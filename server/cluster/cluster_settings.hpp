#pragma once
// The settings that make a node part of a cluster, read from the environment:
//   ZANTVELK_CLUSTER           one or more NATS URLs, comma-separated; a user and
//                              password (nats://user:pass@host:port) or a token
//                              (nats://token@host:port) go in the URL
//   ZANTVELK_NODE_ADDR         ADDR:PORT where the other nodes reach this one (TCP
//                              for relays bridged between nodes, UDP for relayed
//                              datagrams)
//   ZANTVELK_CLUSTER_REPLICAS  1 to 5: the registry bucket's replicas (default: 3
//                              when NATS runs three servers or more, else 1)
//   ZANTVELK_NATS_CREDS        a NATS credentials file (user JWT and seed)
//   ZANTVELK_NATS_CA           the CA file that signs the NATS servers' certificates
//   ZANTVELK_NATS_CERT, ZANTVELK_NATS_KEY
//                              a client certificate and its key, both or neither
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
  // A registration waits this long for a linked bucket that does not answer
  // (an election of its stream's leader takes a few seconds); past it the
  // connection is closed unanswered and the Velk registers again.
  std::chrono::milliseconds claim_wait = 8000ms;
  // Its tries, after bind_retry, double up to this: a new stream leader is
  // found within this of its election.
  std::chrono::milliseconds claim_retry_max = 500ms;
  // A registry entry not written again for this long leaves the bucket: the
  // entries of Velks gone offline (and of nodes that died) do not pile up.
  // It must stay well above the registration window plus clock skew: an ID
  // whose entry went can take any timestamp again that the window accepts.
  std::chrono::milliseconds registry_max_age = std::chrono::hours(1);
  // Each node writes the entries of its online Velks again this often.
  std::chrono::milliseconds registry_refresh = std::chrono::minutes(20);
  // Binding the bucket after a (re)connection is tried again after this,
  // doubling up to bind_retry_max, until it holds.
  std::chrono::milliseconds bind_retry = 250ms;
  std::chrono::milliseconds bind_retry_max = 5000ms;
};

// How the node proves itself to NATS, beyond what the URLs carry.
struct NatsSecurity {
  std::string creds_file;  // ZANTVELK_NATS_CREDS
  std::string ca_file;     // ZANTVELK_NATS_CA
  std::string cert_file;   // ZANTVELK_NATS_CERT
  std::string key_file;    // ZANTVELK_NATS_KEY
};

struct ClusterSettings {
  std::vector<std::string> nats_urls;
  std::string node_addr;  // as given
  boost::asio::ip::address node_ip;
  std::uint16_t node_port = 0;
  std::optional<int> replicas;  // ZANTVELK_CLUSTER_REPLICAS; none: by the NATS deployment
  NatsSecurity security;
  ClusterTimings timings;
};

// Nothing when ZANTVELK_CLUSTER is unset or empty; an error text when a
// variable is malformed or ZANTVELK_NODE_ADDR is missing.
Result<std::optional<ClusterSettings>, std::string> cluster_settings(const EnvLookup& env);

}  // namespace zantvelk::cluster
