#pragma once
// This process as one node of a cluster: the link to NATS and its registry
// bucket, the node's name and its liveness among the others (heartbeats), and
// the parts that do the work, each in a file of its own:
//   NodeRegistry   the registry shared through the JetStream bucket (claims,
//                  look-ups, the entries kept fresh and put back after an outage)
//   NodeMessages   messages between nodes: into the queues of Velks registered
//                  elsewhere, candidate reports carried back to the requester's
//                  node, UDP grants shared with every node
//   RelayBridge    relays whose two Velks talk to different nodes, bridged over
//                  TCP on the node address
//   UdpBridge      UDP relay sessions whose members talk to different nodes
// What the roads ask of all this goes through ClusterDirectory.
//
// Subjects, all under "zv." (bodies: proto/node_bus.hpp):
//   zv.heartbeat                 every node, every `heartbeat`: its name and node address
//   zv.node.<name>.deliver       request: a message for a Velk registered there;
//                                reply 1 (queued) or 0 (its session has ended)
//   zv.node.<name>.answer        a target's CandidateReport for a brokering there
//   zv.grant                     a session token issued anywhere, for UDP (its hash)
//   zv.udp                       a UDP relay member newly placed on a node: its
//                                token's hash, that node's UDP address and the member's
//   zv.relay.<token hash in hex> request, answered only by the node whose
//                                requester waits on that relay: its node address
//
// Nothing here runs on the client library's threads: handlers run on the
// workers, key-value calls on the link's own pool. When NATS cannot be reached
// the node serves its own Velks as a single node would, and it puts its
// registrations back into the bucket when the link returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/packet.hpp"
#include "server/cluster/cluster_settings.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/cluster/node_messages.hpp"
#include "server/cluster/node_registry.hpp"
#include "server/cluster/relay_bridge.hpp"
#include "server/cluster/udp_bridge.hpp"
#include "server/net/runtime_clock.hpp"
#include "server/net/task_group.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk::cluster {

inline constexpr std::string_view REGISTRY_BUCKET = "zv_registry";

class ClusterNode : public std::enable_shared_from_this<ClusterNode> {
 public:
  struct Options {
    ClusterSettings settings;
    // Handlers and the node's own tasks run on these, in turn.
    std::vector<asio::any_io_executor> workers;
    // Per worker, in the same order: the groups that own the node's tasks.
    // `loops`: the heartbeat and the refresh, which a stop ends at once;
    // `errands`: deliveries and the bucket's writes (a session's release, a
    // restore after a reconnection), which drain with the connections.
    std::vector<TaskGroup*> loops;
    std::vector<TaskGroup*> errands;
    std::string name;  // empty: drawn at random (a node restarted is a new node)
  };

  // Binds the node address (TCP; its listener is the runtime's to serve, see
  // RelayBridge::take_listener) and starts connecting to NATS; a NATS that is
  // not up yet is no error. `state` must outlive the node.
  static Result<std::shared_ptr<ClusterNode>, std::string> start(Options options, ServerState& state);
  ~ClusterNode();
  ClusterNode(const ClusterNode&) = delete;
  ClusterNode& operator=(const ClusterNode&) = delete;

  // Leaves the cluster: the link closes, the heartbeat and the refresh stop.
  void stop();

  // NATS reachable and the registry bucket bound.
  bool linked() const;
  std::uint16_t node_port() const { return relays_.node_port(); }

  NodeRegistry& registry() { return registry_; }
  NodeMessages& messages() { return messages_; }
  RelayBridge& relays() { return relays_; }
  UdpBridge& udp() { return udp_; }

  // --- what the parts share --------------------------------------------------------
  const std::string& name() const { return name_; }
  const ClusterSettings& settings() const { return options_.settings; }
  ServerState& state() { return state_; }
  // The link, or null once the node has left.
  NatsLink* link() { return link_.get(); }
  // The link is there and its connection up right now.
  bool link_usable() { return link_ && link_->connected(); }
  // NATS reachable, as the link last reported (the bucket may not be bound yet).
  bool link_connected();
  // NATS has been out of reach for as long as a claim waits: this node decides alone.
  bool cut_off();
  // The bound bucket while the link is up; null otherwise.
  std::shared_ptr<KvBucket> bucket();
  // The workers in turn, for tasks that belong to no connection.
  asio::any_io_executor next_worker();
  // Starts `task` as an errand of the next worker's (see Options).
  void run_errand(asio::awaitable<void> task);
  asio::any_io_executor first_worker() const { return options_.workers.front(); }
  // The group of the node's loops, on the first worker.
  TaskGroup& first_loops() const { return *options_.loops.front(); }
  bool stopped() const { return stopped_.load(); }
  // Whether `node` has been heard of lately (this node always is).
  bool node_alive(const std::string& node);
  // `ip` (and `port`, when given) is the node address of a node alive now.
  bool live_node_address(const asio::ip::address& ip, std::optional<std::uint16_t> port);
  // `node` is alive and its heartbeats give `ip` and `port` as its node address.
  bool live_node_named(const std::string& node, const asio::ip::address& ip, std::uint16_t port);
  // The node addresses the heartbeats heard so far gave.
  std::vector<asio::ip::tcp::endpoint> node_addresses();

  // For tests: other nodes alive whose heartbeats this node has heard (with their address).
  std::size_t nodes_heard();

 private:
  ClusterNode(Options options, ServerState& state);

  void on_link_state(bool up);
  // Binds the bucket for the connection numbered `epoch`, retrying until it
  // holds or that connection is gone; on the link's pool.
  void attach(NatsLink& link, std::uint64_t epoch);
  bool binding_wanted(std::uint64_t epoch);
  // On the link's pool, as attach: `link` is the one attach was given, alive
  // until its pool is joined (link_ itself may be let go by stop() meanwhile).
  void bound(std::shared_ptr<KvBucket> kv, std::uint64_t epoch, NatsLink& link);
  void subscribe_all();
  void on_heartbeat(const NatsMessage& m);
  asio::awaitable<void> heartbeat_loop();
  void publish_heartbeat(NatsLink& link);

  Options options_;
  ServerState& state_;
  const std::string name_;
  std::unique_ptr<NatsLink> link_;
  NodeRegistry registry_;
  NodeMessages messages_;
  RelayBridge relays_;
  UdpBridge udp_;

  std::shared_ptr<RuntimeTimer> heartbeat_timer_;
  std::vector<std::unique_ptr<NatsSubscription>> subscriptions_;
  std::atomic<std::size_t> next_worker_{0};
  std::atomic<bool> stopped_{false};

  mutable std::mutex mutex_;
  std::shared_ptr<KvBucket> bucket_;
  bool link_up_ = false;
  std::uint64_t link_epoch_ = 0;  // counts the link's changes of state
  bool link_connected_ = false;   // NATS reachable (the bucket may not be bound yet)
  // When the link was last lost (the start, before the first link).
  MonoClock::time_point link_lost_at_ = MonoClock::now();
  MonoClock::time_point linked_since_{};
  struct Seen {
    MonoClock::time_point at;                        // its last heartbeat
    std::optional<asio::ip::tcp::endpoint> address;  // its node address, as its heartbeat says
  };
  absl::flat_hash_map<std::string, Seen> seen_;
};

}  // namespace zantvelk::cluster
