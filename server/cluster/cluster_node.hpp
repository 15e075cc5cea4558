#pragma once
// This process as one node of a cluster: the registry shared through a
// JetStream bucket, node liveness by heartbeats, messages into the queues of
// Velks registered on other nodes, candidate reports carried back to the
// requester's node, UDP grants shared with every node, and relays bridged
// between nodes over TCP on the node address.
//
// Subjects, all under "zv.":
//   zv.heartbeat                 every node, every `heartbeat`: its name
//   zv.node.<name>.deliver       request: a message for a Velk registered there;
//                                reply 1 (queued) or 0 (its session has ended)
//   zv.node.<name>.answer        a target's CandidateReport for a brokering there
//   zv.grant                     a session token issued anywhere, for UDP
//   zv.udp                       a UDP relay member newly placed on a node: its
//                                token and that node's UDP address
//   zv.relay.<token in hex>      request, answered only by the node whose
//                                requester waits on that relay: its node address
//
// Nothing here runs on the client library's threads: handlers run on the
// workers, key-value calls on the link's own pool. When NATS cannot be reached
// the node serves its own Velks as a single node would, and it puts its
// registrations back into the bucket when the link returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "proto/packet.hpp"
#include "server/cluster/cluster_registry.hpp"
#include "server/cluster/cluster_settings.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/cluster/velk_route.hpp"
#include "server/net/client_stream.hpp"
#include "server/udp/udp_service.hpp"

namespace zantvelk {
class ServerState;
struct CandidateTexts;
}  // namespace zantvelk

namespace zantvelk::cluster {

inline constexpr std::string_view REGISTRY_BUCKET = "zv_registry";

class ClusterNode : public std::enable_shared_from_this<ClusterNode> {
 public:
  struct Options {
    ClusterSettings settings;
    // Handlers and the node listener's sessions run on these, in turn.
    std::vector<asio::any_io_executor> workers;
    std::string name;  // empty: drawn at random (a node restarted is a new node)
  };

  // Binds the node address (TCP) and starts connecting to NATS; a NATS that is
  // not up yet is no error. `state` must outlive the node.
  static Result<std::shared_ptr<ClusterNode>, std::string> start(Options options, ServerState& state);
  ~ClusterNode();

  // Leaves the cluster: the link closes, the listener and the heartbeat stop.
  void stop();

  const std::string& name() const { return name_; }
  // NATS reachable and the registry bucket bound.
  bool linked() const;
  std::uint16_t node_port() const { return node_port_; }

  // --- registry -------------------------------------------------------------------
  struct LocalClaim {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> revision;  // none: not (yet) in the bucket
    PublicKey key{};
    std::uint64_t timestamp = 0;
  };
  struct Claim {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> revision;  // none: written only here (NATS unreachable)
    std::optional<LocalClaim> previous;     // the claim of this node's it replaced
    PublicKey key{};
    std::uint64_t timestamp = 0;
  };
  // The conflict and replay rules cluster-wide; on success deliveries for the
  // ID come to this claim's session. An unreachable bucket is no refusal: the
  // node then decides alone, as a single node would.
  asio::awaitable<Result<Claim, ClaimRefusal>> claim(VelkId id, const PublicKey& key, std::uint64_t timestamp);
  // The local registry refused what the bucket allowed (an earlier session
  // here that the bucket did not know of): that session's claim is put back.
  void undo(VelkId id, const Claim& claim);
  // The session ended: offline cluster-wide unless a newer registration holds
  // the ID. A release NATS cannot take now is done when the link is back.
  void release(VelkId id, std::uint64_t session);

  // The queue of an online Velk wherever it is, or nothing when it is offline.
  asio::awaitable<std::optional<VelkRoute>> route(VelkId id);
  // Those of `ids` online on any node, in the given order, duplicates kept.
  asio::awaitable<std::vector<VelkId>> online_subset(const std::vector<VelkId>& ids);

  bool node_alive(const std::string& node);

  // --- messages -------------------------------------------------------------------
  asio::awaitable<bool> send_remote(const RemoteVelk& target, const Packet& packet);
  // The same without waiting for (or getting) the far node's answer.
  void post_remote(const RemoteVelk& target, const Packet& packet);
  // A CandidateReport whose brokering waits on another node; false when none does.
  bool forward_answer(const SessionToken& token, CandidateTexts texts);
  // Tells every other node that `token` may open a UDP relay.
  void share_grant(const SessionToken& token);
  // The UDP side of the node address, on `executor` (the UDP service's): the
  // socket other nodes send relayed datagrams to, bound on the node port.
  Result<UdpNodeSide, std::string> open_udp(asio::any_io_executor executor);
  // Where members announced by other nodes go (the UDP service's sink).
  void set_udp_members(RemoteMemberSink sink);
  // A member of `token` was newly placed here: every other node learns it.
  void announce_udp_member(const SessionToken& token);
  // While the result lives, a joiner landing on another node finds this one.
  std::unique_ptr<NatsSubscription> advertise_relay(const SessionToken& token);
  // A RelayJoin whose requester waits on another node: bridges to it.
  asio::awaitable<void> join_elsewhere(ClientStream& joiner, const msg::RelayJoin& join);

  // True when `stream` came in on this node's address: a link from another node.
  bool is_node_link(ClientStream& stream) const;

  // For tests.
  std::size_t local_claims();

 private:
  ClusterNode(Options options, ServerState& state);

  asio::any_io_executor next_worker();
  std::optional<Bytes> delivery(const RemoteVelk& target, const Packet& packet);
  std::shared_ptr<KvBucket> bucket();
  bool holder_alive(VelkId id, const RegistryRecord& record);
  void on_link_state(bool up);
  // Binds the bucket for the connection numbered `epoch`, retrying until it
  // holds or that connection is gone; on the pool.
  void attach(NatsLink& link, std::uint64_t epoch);
  bool binding_wanted(std::uint64_t epoch);
  // NATS has been out of reach for as long as a claim waits: this node decides alone.
  bool cut_off();
  bool link_connected();
  void bound(std::shared_ptr<KvBucket> kv, std::uint64_t epoch);
  // What this node believes the bucket holds for `id` (see claim_believing).
  std::optional<RegistryRead> believed_entry(VelkId id);
  void remember_release(VelkId id, std::uint64_t revision, const RegistryRecord& written);
  asio::awaitable<void> release_in_bucket(VelkId id, std::uint64_t revision, const RegistryRecord& written);
  asio::awaitable<void> release_later(VelkId id, std::uint64_t revision, RegistryRecord written);
  asio::awaitable<void> undo_in_bucket(std::shared_ptr<KvBucket> kv, VelkId id, std::uint64_t revision,
                                       std::optional<LocalClaim> restored, RegistryRecord ours);
  // After each connection: the releases and the registrations the bucket missed.
  asio::awaitable<void> restore(std::shared_ptr<KvBucket> kv, std::vector<std::pair<VelkId, LocalClaim>> mine,
                                std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases);
  void subscribe_all();
  void on_heartbeat(const NatsMessage& m);
  void on_deliver(NatsMessage m);
  void on_answer(const NatsMessage& m);
  void on_grant(const NatsMessage& m);
  void on_udp_member(const NatsMessage& m);
  void remember_origin(const SessionToken& token, const std::string& origin);
  asio::awaitable<void> deliver(NatsMessage m);
  asio::awaitable<void> heartbeat_loop();
  asio::awaitable<void> refresh_loop();
  asio::awaitable<void> refresh_claims();
  // A write of ours for `session` landed at `revision`: kept with the claim,
  // or, when the session ended while the write was on its way, released.
  asio::awaitable<void> settle_written(VelkId id, std::uint64_t session, std::uint64_t revision,
                                       const RegistryRecord& written);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> link_session(ClientStream stream);

  Options options_;
  ServerState& state_;
  const std::string name_;
  std::unique_ptr<NatsLink> link_;
  ClusterRegistry registry_;
  std::string node_addr_text_;  // what a locate request is answered with
  std::uint16_t node_port_ = 0;
  std::string udp_announcement_;  // after the token: "<name> <ip> <port>"

  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::shared_ptr<asio::steady_timer> heartbeat_timer_;
  std::shared_ptr<asio::steady_timer> refresh_timer_;
  std::vector<std::unique_ptr<NatsSubscription>> subscriptions_;
  std::atomic<std::size_t> next_worker_{0};
  std::atomic<std::uint64_t> next_session_{1};
  std::atomic<bool> stopped_{false};

  std::mutex mutex_;
  std::shared_ptr<KvBucket> bucket_;
  RemoteMemberSink udp_members_;
  bool link_up_ = false;
  std::uint64_t link_epoch_ = 0;  // counts the link's changes of state
  bool link_connected_ = false;   // NATS reachable (the bucket may not be bound yet)
  // When the link was last lost (the start, before the first link).
  std::chrono::steady_clock::time_point link_lost_at_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point linked_since_{};
  absl::flat_hash_map<std::string, std::chrono::steady_clock::time_point> seen_;
  absl::flat_hash_map<VelkId, LocalClaim> locals_;
  // The offline entries this node wrote last, so that the Velk's next
  // registration here needs no read; the oldest are forgotten first.
  struct Released {
    std::uint64_t revision = 0;
    PublicKey key{};
    std::uint64_t timestamp = 0;
  };
  static constexpr std::size_t RELEASED_KEPT = 16384;
  absl::flat_hash_map<VelkId, Released> released_;
  std::deque<VelkId> released_order_;
  // Releases that found NATS unreachable, by ID: the revision and what it held.
  absl::flat_hash_map<VelkId, std::pair<std::uint64_t, RegistryRecord>> pending_releases_;
  // Brokerings whose requester waits on another node, by token, for the
  // target's answer; kept for ORIGIN_KEEP and forgotten in insertion order.
  absl::flat_hash_map<SessionToken, std::pair<std::string, std::chrono::steady_clock::time_point>> origins_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, SessionToken>> origin_order_;
};

}  // namespace zantvelk::cluster
