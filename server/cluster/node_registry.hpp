#pragma once
// The node's side of the registry shared through the bucket (the rules are
// ClusterRegistry's): the claims of its own sessions, kept to judge the next
// registration here without a read, to write their entries again before the
// bucket lets them go, and to put them back after an outage; look-ups of
// Velks wherever they are registered.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/cluster/cluster_registry.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/net/runtime_clock.hpp"
#include "server/roads/velk_route.hpp"
#include "server/state/outbound_queue.hpp"

namespace zantvelk::cluster {

class ClusterNode;

class NodeRegistry {
 public:
  struct LocalClaim {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> revision;  // none: not (yet) in the bucket
    PublicKey key{};
    std::uint64_t timestamp = 0;
    std::uint64_t generation = 0;  // of the local registration, once bound
  };
  struct Claim {
    std::uint64_t session = 0;
    std::optional<std::uint64_t> revision;  // none: written only here (NATS unreachable)
    std::optional<LocalClaim> previous;     // the claim of this node's it replaced
    PublicKey key{};
    std::uint64_t timestamp = 0;
  };

  explicit NodeRegistry(ClusterNode& node);
  NodeRegistry(const NodeRegistry&) = delete;
  NodeRegistry& operator=(const NodeRegistry&) = delete;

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
  // The local registration of the claim's session is `generation`: the one to
  // end should the cluster give the ID to another key meanwhile.
  void bind_generation(VelkId id, std::uint64_t session, std::uint64_t generation);

  // The queue of an online Velk wherever it is, or nothing when it is offline.
  asio::awaitable<std::optional<VelkRoute>> route(VelkId id);
  // Those of `ids` online on any node, in the given order, duplicates kept.
  asio::awaitable<std::vector<VelkId>> online_subset(const std::vector<VelkId>& ids);

  // The queue of `id` here while its registration here is still `session`.
  std::optional<OutboundSender> queue_of_session(VelkId id, std::uint64_t session);

  // The link is up again and `kv` bound: the releases and the registrations
  // the bucket missed are put there.
  void relinked(std::shared_ptr<KvBucket> kv);

  // The loop that writes this node's entries again, every `registry_refresh`.
  void start_refresh();
  void stop_refresh();

  // For tests.
  std::size_t local_claims();

 private:
  bool holder_alive(VelkId id, const RegistryRecord& record);
  // The local session of `session` holds an ID the bucket gives to another: it ends.
  void end_stale(VelkId id, std::uint64_t session);
  // What this node believes the bucket holds for `id` (see claim_believing).
  std::optional<RegistryRead> believed_entry(VelkId id);
  void remember_release(VelkId id, std::uint64_t revision, const RegistryRecord& written);
  asio::awaitable<void> release_in_bucket(VelkId id, std::uint64_t revision, const RegistryRecord& written);
  asio::awaitable<void> release_later(VelkId id, std::uint64_t revision, RegistryRecord written);
  asio::awaitable<void> undo_in_bucket(std::shared_ptr<KvBucket> kv, VelkId id, std::uint64_t revision,
                                       std::optional<LocalClaim> restored, RegistryRecord ours);
  asio::awaitable<void> restore(std::shared_ptr<KvBucket> kv, std::vector<std::pair<VelkId, LocalClaim>> mine,
                                std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases);
  asio::awaitable<void> refresh_loop();
  asio::awaitable<void> refresh_claims();
  // A write of ours for `session` landed at `revision`: kept with the claim,
  // or, when the session ended while the write was on its way, released.
  asio::awaitable<void> settle_written(VelkId id, std::uint64_t session, std::uint64_t revision,
                                       const RegistryRecord& written);

  ClusterNode& node_;
  ClusterRegistry rules_;
  std::atomic<std::uint64_t> next_session_{1};
  std::shared_ptr<RuntimeTimer> refresh_timer_;

  std::mutex mutex_;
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
};

}  // namespace zantvelk::cluster
