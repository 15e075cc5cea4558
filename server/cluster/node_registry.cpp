#include "server/cluster/node_registry.hpp"

#include <algorithm>

#include <absl/container/flat_hash_set.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/cluster/cluster_node.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk::cluster {

namespace {

using Clock = MonoClock;

// A registration counted as waiting for the bucket while this lives.
struct ClaimWaiting {
  ClaimWaiting() { metrics::cluster_claim_waiting(true); }
  ~ClaimWaiting() { metrics::cluster_claim_waiting(false); }
  ClaimWaiting(const ClaimWaiting&) = delete;
  ClaimWaiting& operator=(const ClaimWaiting&) = delete;
};

}  // namespace

NodeRegistry::NodeRegistry(ClusterNode& node)
    : node_(node), rules_([this](VelkId id, const RegistryRecord& r) { return holder_alive(id, r); }) {}

std::size_t NodeRegistry::local_claims() {
  std::lock_guard lock(mutex_);
  return locals_.size();
}

bool NodeRegistry::holder_alive(VelkId id, const RegistryRecord& record) {
  if (record.node != node_.name()) return node_.node_alive(record.node);
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  return it != locals_.end() && it->second.session == record.session;
}

std::optional<OutboundSender> NodeRegistry::queue_of_session(VelkId id, std::uint64_t session) {
  // Under this lock: a newer registration of the ID here binds its claim
  // before it enters the local registry, so the queue found is the session's.
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  if (it == locals_.end() || it->second.session != session) return std::nullopt;
  return node_.state().queue_for(id);
}

// --- entries of online Velks kept fresh ---------------------------------------------

void NodeRegistry::start_refresh() {
  refresh_timer_ = std::make_shared<RuntimeTimer>(node_.first_worker());
  node_.first_loops().spawn(refresh_loop());
}

void NodeRegistry::stop_refresh() {
  // The timer belongs to a worker; it is cancelled there, and its loop holds
  // it until then.
  asio::post(node_.first_worker(), [refresh = refresh_timer_] {
    if (refresh) refresh->cancel();
  });
}

asio::awaitable<void> NodeRegistry::refresh_loop() {
  std::weak_ptr<ClusterNode> weak = node_.weak_from_this();
  const auto timer_owner = refresh_timer_;
  auto& timer = *timer_owner;
  for (;;) {
    timer.expires_after(node_.settings().timings.registry_refresh);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    auto self = weak.lock();
    if (!self || node_.stopped()) co_return;
    co_await refresh_claims();
  }
}

// The bucket lets entries go that nobody wrote for a while; ours stay while
// their Velks are online. One write at a time: a node's few thousand entries
// take well under a second and never crowd out registrations.
asio::awaitable<void> NodeRegistry::refresh_claims() {
  auto kv = node_.bucket();
  if (!kv) co_return;  // the link's return writes back whatever the bucket lost
  std::vector<std::pair<VelkId, LocalClaim>> mine;
  {
    std::lock_guard lock(mutex_);
    mine.assign(locals_.begin(), locals_.end());
  }
  for (auto& [id, claim] : mine) {
    if (!claim.revision || node_.stopped()) continue;
    const RegistryRecord record{node_.name(), claim.session, claim.key, claim.timestamp};
    const Bytes value = encode_record(record);
    const std::string key = std::to_string(id);
    auto written = co_await kv->update(key, value, *claim.revision);
    // Moved on: a newer registration of the ID holds it, or our release did.
    if (written) co_await settle_written(id, claim.session, *written, record);
  }
}

asio::awaitable<void> NodeRegistry::settle_written(VelkId id, std::uint64_t session, std::uint64_t revision,
                                                   const RegistryRecord& written) {
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(id);
    if (it != locals_.end() && it->second.session == session) {
      it->second.revision = revision;
      co_return;
    }
  }
  co_await release_in_bucket(id, revision, written);
}

// --- the link coming back ------------------------------------------------------------

void NodeRegistry::relinked(std::shared_ptr<KvBucket> kv) {
  std::vector<std::pair<VelkId, LocalClaim>> mine;
  std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases;
  {
    std::lock_guard lock(mutex_);
    mine.assign(locals_.begin(), locals_.end());
    releases.assign(pending_releases_.begin(), pending_releases_.end());
    pending_releases_.clear();
  }
  node_.run_errand(restore(std::move(kv), std::move(mine), std::move(releases)));
}

asio::awaitable<void> NodeRegistry::restore(
    std::shared_ptr<KvBucket> kv, std::vector<std::pair<VelkId, LocalClaim>> mine,
    std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases) {
  auto self = node_.shared_from_this();
  for (auto& [id, release] : releases) co_await release_in_bucket(id, release.first, release.second);
  // Our registrations back into the bucket: those made while cut off, and any
  // the bucket no longer holds. One that another node took meanwhile stays there.
  auto pause = node_.settings().timings.bind_retry;
  for (auto& [id, claim] : mine) {
    auto current = co_await rules_.read(*kv, id);
    // The bucket may not answer for a few seconds after a reconnection (its
    // stream electing a leader): wait for it as long as this binding holds;
    // a later binding restores again.
    while (!current) {
      if (node_.bucket() != kv) co_return;
      RuntimeTimer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      pause = std::min(pause * 2, node_.settings().timings.bind_retry_max);
      current = co_await rules_.read(*kv, id);
    }
    const RegistryRecord mine_record{node_.name(), claim.session, claim.key, claim.timestamp};
    std::optional<std::uint64_t> revision;
    if (*current && (*current)->record == mine_record) {
      revision = (*current)->revision;
    } else if (!rules_.judge(id, *current, mine_record)) {
      const Bytes value = encode_record(mine_record);
      const std::string key = std::to_string(id);
      auto written = *current ? co_await kv->update(key, value, (*current)->revision) : co_await kv->create(key, value);
      if (written) revision = *written;
    } else if (*current && (*current)->record.node != node_.name() && !(*current)->record.node.empty()) {
      // While this node was cut off, the cluster gave the ID to another key,
      // or to a newer registration elsewhere: the session here is no longer
      // its holder, and ends, so that no ID has two acknowledged holders.
      end_stale(id, claim.session);
    }
    if (revision) co_await settle_written(id, claim.session, *revision, mine_record);
  }
}

// --- claims ------------------------------------------------------------------------

asio::awaitable<Result<NodeRegistry::Claim, ClaimRefusal>> NodeRegistry::claim(VelkId id, const PublicKey& key,
                                                                               std::uint64_t timestamp) {
  Claim claim{next_session_.fetch_add(1, std::memory_order_relaxed), std::nullopt, std::nullopt, key, timestamp};
  // While the node is linked, only the bucket decides: a bucket that does not
  // answer (its stream electing a leader, no responders) is waited for, with
  // a deadline. Acknowledged on this node's word alone, the registration would
  // miss the bucket and could hold an ID another node gives to another key.
  // Only a node cut off from NATS decides alone, as a single node would.
  const auto& timings = node_.settings().timings;
  const auto deadline = Clock::now() + timings.claim_wait;
  auto pause = timings.bind_retry;
  std::optional<ClaimWaiting> waiting;
  for (;;) {
    if (auto kv = node_.bucket()) {
      const RegistryRecord record{node_.name(), claim.session, key, timestamp};
      const auto believed = believed_entry(id);
      auto written = co_await rules_.claim_believing(*kv, id, record, believed);
      if (written) {
        claim.revision = *written;
        break;
      }
      if (written.error() != ClaimRefusal::Unavailable) co_return written.error();
    } else if (node_.cut_off()) {
      break;  // decided here, as a single node would
    }
    // The bucket did not answer, or the link is moving to another server, or
    // binding again after an election: in a moment it may. A link that is
    // down decides at cut_off(); one that is up but gets no answer gives up
    // at the deadline.
    const auto now = Clock::now();
    if (now >= deadline && node_.link_connected()) {
      metrics::count_cluster_claim_abandoned();
      co_return ClaimRefusal::Unavailable;
    }
    if (!waiting) waiting.emplace();
    RuntimeTimer timer(co_await asio::this_coro::executor);
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    timer.expires_after(std::clamp<Clock::duration>(left, std::chrono::milliseconds(10), pause));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pause = std::min(pause * 2, timings.claim_retry_max);
  }
  // Bound at once, so that a second registration of the ID here sees this one
  // alive from the moment the bucket holds it.
  std::lock_guard lock(mutex_);
  auto& slot = locals_[id];
  if (slot.session != 0) claim.previous = slot;
  slot = LocalClaim{claim.session, claim.revision, key, timestamp};
  released_.erase(id);
  co_return claim;
}

std::optional<RegistryRead> NodeRegistry::believed_entry(VelkId id) {
  std::lock_guard lock(mutex_);
  if (auto it = locals_.find(id); it != locals_.end()) {
    const LocalClaim& c = it->second;
    // Written only here while NATS was away: what the bucket holds is unknown.
    if (!c.revision) return std::nullopt;
    return RegistryRead{RegistryRecord{node_.name(), c.session, c.key, c.timestamp}, *c.revision};
  }
  if (auto it = released_.find(id); it != released_.end()) {
    return RegistryRead{RegistryRecord{"", 0, it->second.key, it->second.timestamp}, it->second.revision};
  }
  // Most likely never registered (or long enough ago that its entry went).
  return std::nullopt;
}

void NodeRegistry::remember_release(VelkId id, std::uint64_t revision, const RegistryRecord& written) {
  std::lock_guard lock(mutex_);
  if (locals_.contains(id)) return;  // registered here again meanwhile
  released_[id] = Released{revision, written.public_key, written.timestamp};
  released_order_.push_back(id);
  while (released_order_.size() > RELEASED_KEPT) {
    released_.erase(released_order_.front());
    released_order_.pop_front();
  }
}

void NodeRegistry::undo(VelkId id, const Claim& claim) {
  std::optional<LocalClaim> restored;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(id);
    if (it == locals_.end() || it->second.session != claim.session) return;
    if (!claim.previous) {
      locals_.erase(it);
    } else {
      it->second = *claim.previous;
      it->second.revision.reset();
      restored = it->second;
    }
  }
  if (!claim.revision) return;
  auto kv = node_.bucket();
  if (!kv) return;
  // Put the earlier session back in the bucket over our own entry.
  const RegistryRecord ours{node_.name(), claim.session, claim.key, claim.timestamp};
  node_.run_errand(undo_in_bucket(std::move(kv), id, *claim.revision, restored, ours));
}

asio::awaitable<void> NodeRegistry::undo_in_bucket(std::shared_ptr<KvBucket> kv, VelkId id, std::uint64_t revision,
                                                   std::optional<LocalClaim> restored, RegistryRecord ours) {
  auto self = node_.shared_from_this();
  if (!restored) {
    co_await release_in_bucket(id, revision, ours);
    co_return;
  }
  const RegistryRecord back{node_.name(), restored->session, restored->key, restored->timestamp};
  const Bytes value = encode_record(back);
  const std::string key = std::to_string(id);
  auto written = co_await kv->update(key, value, revision);
  if (!written) co_return;
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  if (it != locals_.end() && it->second.session == restored->session) it->second.revision = *written;
}

void NodeRegistry::bind_generation(VelkId id, std::uint64_t session, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  if (it != locals_.end() && it->second.session == session) it->second.generation = generation;
}

void NodeRegistry::end_stale(VelkId id, std::uint64_t session) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(id);
    if (it == locals_.end() || it->second.session != session) return;
    generation = it->second.generation;
    // Its entry is another's now: nothing of ours to release in the bucket.
    locals_.erase(it);
  }
  log::event(log::Level::info, "cluster_session_ended", {{"node", node_.name()}, {"velk", id}});
  if (generation != 0) node_.state().end_registration(id, generation);
}

void NodeRegistry::release(VelkId id, std::uint64_t session) {
  LocalClaim gone;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(id);
    // A newer registration of the ID here holds the entry now.
    if (it == locals_.end() || it->second.session != session) return;
    gone = it->second;
    locals_.erase(it);
  }
  if (!gone.revision || !node_.link()) return;
  const RegistryRecord written{node_.name(), gone.session, gone.key, gone.timestamp};
  node_.run_errand(release_later(id, *gone.revision, written));
}

asio::awaitable<void> NodeRegistry::release_later(VelkId id, std::uint64_t revision, RegistryRecord written) {
  auto self = node_.shared_from_this();
  co_await release_in_bucket(id, revision, written);
}

asio::awaitable<void> NodeRegistry::release_in_bucket(VelkId id, std::uint64_t revision,
                                                      const RegistryRecord& written) {
  auto kv = node_.bucket();
  if (kv) {
    auto done = co_await rules_.release(*kv, id, revision, written);
    if (done) {
      if (*done) remember_release(id, **done, written);
      co_return;
    }
  }
  // Left online in the bucket, this Velk would look online to the other nodes
  // for as long as this node lives: done again once the link is back.
  std::lock_guard lock(mutex_);
  pending_releases_[id] = {revision, written};
}

// --- look-ups ------------------------------------------------------------------------

asio::awaitable<std::optional<VelkRoute>> NodeRegistry::route(VelkId id) {
  auto local = [&]() -> std::optional<VelkRoute> {
    if (auto q = node_.state().queue_for(id)) return VelkRoute(std::move(*q));
    return std::nullopt;
  };
  auto kv = node_.bucket();
  if (!kv) co_return local();
  auto found = co_await rules_.online(*kv, id);
  // Unreachable, or not in the bucket yet (registered while cut off): what this node knows.
  if (!found || !*found) co_return local();
  const RegistryRecord& r = **found;
  if (r.node == node_.name()) co_return local();
  co_return VelkRoute(node_.messages().remote_queue(RemoteVelk{r.node, id, r.session}));
}

asio::awaitable<std::vector<VelkId>> NodeRegistry::online_subset(const std::vector<VelkId>& ids) {
  auto here = node_.state().online_subset(ids);
  absl::flat_hash_set<VelkId> online(here.begin(), here.end());
  std::vector<VelkId> ask;
  for (auto id : ids) {
    if (!online.contains(id) && std::find(ask.begin(), ask.end(), id) == ask.end()) ask.push_back(id);
  }
  auto kv = node_.bucket();
  if (kv && !ask.empty()) {
    auto alive = co_await rules_.online_all(*kv, ask);
    for (std::size_t i = 0; i < ask.size(); ++i) {
      if (alive[i]) online.insert(ask[i]);
    }
  }
  std::vector<VelkId> result;
  for (auto id : ids) {
    if (online.contains(id)) result.push_back(id);
  }
  co_return result;
}

}  // namespace zantvelk::cluster
