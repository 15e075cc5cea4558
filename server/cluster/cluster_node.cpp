#include "server/cluster/cluster_node.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include <absl/container/flat_hash_set.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/refusals.hpp"
#include "server/net/framing.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/relay/relay_copy.hpp"
#include "server/roads/session_roads.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk::cluster {

namespace {

using Clock = std::chrono::steady_clock;
using asio::use_awaitable;

// How long a node remembers which node a brokering's requester waits on: the
// target's answer comes within the two 3-second windows of the brokering.
constexpr auto ORIGIN_KEEP = std::chrono::seconds(30);

constexpr char HEX[] = "0123456789abcdef";

std::string hex_of(const SessionToken& token) {
  std::string s;
  for (auto b : token) {
    s.push_back(HEX[b >> 4]);
    s.push_back(HEX[b & 15]);
  }
  return s;
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bounded reader over a message body.
struct Reader {
  std::span<const std::uint8_t> rest;
  bool ok = true;
  std::uint64_t number(int bytes) {
    if (rest.size() < static_cast<std::size_t>(bytes)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | rest[static_cast<std::size_t>(i)];
    rest = rest.subspan(static_cast<std::size_t>(bytes));
    return v;
  }
  std::span<const std::uint8_t> take(std::size_t n) {
    if (rest.size() < n) {
      ok = false;
      return {};
    }
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  }
};

std::string text_of(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// A registration counted as waiting for the bucket while this lives.
struct ClaimWaiting {
  ClaimWaiting() { metrics::cluster_claim_waiting(true); }
  ~ClaimWaiting() { metrics::cluster_claim_waiting(false); }
  ClaimWaiting(const ClaimWaiting&) = delete;
  ClaimWaiting& operator=(const ClaimWaiting&) = delete;
};

}  // namespace

// --- the route's send ------------------------------------------------------------

asio::awaitable<bool> VelkRoute::send(Packet&& packet) const {
  if (local_) co_return co_await local_->send(std::move(packet));
  const Packet message = std::move(packet);
  co_return co_await node_->send_remote(remote_, message);
}

asio::awaitable<void> VelkRoute::send_without_answer(Packet&& packet) const {
  if (local_) {
    co_await local_->send(std::move(packet));
    co_return;
  }
  const Packet message = std::move(packet);
  node_->post_remote(remote_, message);
}

// --- start and stop --------------------------------------------------------------

ClusterNode::ClusterNode(Options options, ServerState& state)
    : options_(std::move(options)),
      state_(state),
      name_(options_.name.empty() ? random_node_name() : options_.name),
      registry_([this](VelkId id, const RegistryRecord& r) { return holder_alive(id, r); }) {}

Result<std::shared_ptr<ClusterNode>, std::string> ClusterNode::start(Options options, ServerState& state) {
  if (options.workers.empty()) return std::string("no workers for the cluster");
  std::shared_ptr<ClusterNode> node(new ClusterNode(std::move(options), state));
  const auto& s = node->options_.settings;

  // The node address first: a node that cannot be reached for relays must not join.
  boost::system::error_code ec;
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(node->options_.workers.front());
  asio::ip::tcp::endpoint ep(s.node_ip, s.node_port);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "failed to bind node address " + s.node_addr + ": " + ec.message();
  node->node_port_ = acceptor->local_endpoint(ec).port();
  node->acceptor_ = std::move(acceptor);
  node->node_addr_text_ = s.node_ip.to_string() + " " + std::to_string(node->node_port_);

  NatsLink::Options lo;
  lo.urls = s.nats_urls;
  lo.name = "zantvelk-" + node->name_;
  lo.kv_wait = s.timings.kv_wait;
  lo.creds_file = s.security.creds_file;
  lo.ca_file = s.security.ca_file;
  lo.cert_file = s.security.cert_file;
  lo.key_file = s.security.key_file;
  lo.events = node->options_.workers.front();
  std::weak_ptr<ClusterNode> weak = node;
  lo.on_state = [weak](bool up) {
    if (auto n = weak.lock()) n->on_link_state(up);
  };
  metrics::set_cluster_linked(false);  // until the bucket is bound
  auto link = NatsLink::create(std::move(lo));
  if (!link) return link.error();
  // Held before it connects: its first news may reach a worker at once.
  node->link_ = std::move(*link);
  if (auto connected = node->link_->connect(); !connected) return connected.error();
  node->subscribe_all();

  node->heartbeat_timer_ = std::make_shared<asio::steady_timer>(node->options_.workers.front());
  node->refresh_timer_ = std::make_shared<asio::steady_timer>(node->options_.workers.front());
  asio::co_spawn(node->options_.workers.front(), node->heartbeat_loop(), asio::detached);
  asio::co_spawn(node->options_.workers.front(), node->refresh_loop(), asio::detached);
  asio::co_spawn(node->options_.workers.front(), node->accept_loop(), asio::detached);
  return node;
}

ClusterNode::~ClusterNode() { stop(); }

void ClusterNode::stop() {
  if (stopped_.exchange(true)) return;
  // The timer and the acceptor belong to a worker; they are cancelled there,
  // and their loops hold them until then.
  asio::post(options_.workers.front(), [timer = heartbeat_timer_, refresh = refresh_timer_, acceptor = acceptor_] {
    if (timer) timer->cancel();
    if (refresh) refresh->cancel();
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);
  });
  {
    std::lock_guard lock(mutex_);
    bucket_.reset();
    link_up_ = false;
    udp_members_ = nullptr;
  }
  subscriptions_.clear();
  link_.reset();
}

asio::any_io_executor ClusterNode::next_worker() {
  auto i = next_worker_.fetch_add(1, std::memory_order_relaxed);
  return options_.workers[i % options_.workers.size()];
}

std::shared_ptr<KvBucket> ClusterNode::bucket() {
  std::lock_guard lock(mutex_);
  return link_up_ ? bucket_ : nullptr;
}

bool ClusterNode::linked() const {
  auto* self = const_cast<ClusterNode*>(this);
  std::lock_guard lock(self->mutex_);
  return link_up_ && bucket_ && link_ && link_->connected();
}

std::size_t ClusterNode::local_claims() {
  std::lock_guard lock(mutex_);
  return locals_.size();
}

// --- liveness --------------------------------------------------------------------

bool ClusterNode::node_alive(const std::string& node) {
  if (node == name_) return true;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = seen_.find(node);
  // A node not heard of since this one linked may simply not have beaten yet.
  const auto last = it == seen_.end() ? linked_since_ : it->second;
  return now - last < options_.settings.timings.node_dead_after;
}

bool ClusterNode::holder_alive(VelkId id, const RegistryRecord& record) {
  if (record.node != name_) return node_alive(record.node);
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  return it != locals_.end() && it->second.session == record.session;
}

void ClusterNode::on_heartbeat(const NatsMessage& m) {
  std::string node = text_of(m.data);
  if (node.empty() || node == name_) return;
  std::lock_guard lock(mutex_);
  seen_[node] = Clock::now();
}

asio::awaitable<void> ClusterNode::heartbeat_loop() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  const auto timer_owner = heartbeat_timer_;
  auto& timer = *timer_owner;
  for (;;) {
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    if (link_ && link_->connected()) {
      const Bytes beat(name_.begin(), name_.end());
      link_->publish("zv.heartbeat", beat);
    }
    timer.expires_after(options_.settings.timings.heartbeat);
    self.reset();  // a sleeping loop does not keep the node alive
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

// --- entries of online Velks kept fresh ---------------------------------------------

asio::awaitable<void> ClusterNode::refresh_loop() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  const auto timer_owner = refresh_timer_;
  auto& timer = *timer_owner;
  for (;;) {
    timer.expires_after(options_.settings.timings.registry_refresh);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    co_await refresh_claims();
  }
}

// The bucket lets entries go that nobody wrote for a while; ours stay while
// their Velks are online. One write at a time: a node's few thousand entries
// take well under a second and never crowd out registrations.
asio::awaitable<void> ClusterNode::refresh_claims() {
  auto kv = bucket();
  if (!kv) co_return;  // the link's return writes back whatever the bucket lost
  std::vector<std::pair<VelkId, LocalClaim>> mine;
  {
    std::lock_guard lock(mutex_);
    mine.assign(locals_.begin(), locals_.end());
  }
  for (auto& [id, claim] : mine) {
    if (!claim.revision || stopped_) continue;
    const RegistryRecord record{name_, claim.session, claim.key, claim.timestamp};
    const Bytes value = encode_record(record);
    const std::string key = std::to_string(id);
    auto written = co_await kv->update(key, value, *claim.revision);
    // Moved on: a newer registration of the ID holds it, or our release did.
    if (written) co_await settle_written(id, claim.session, *written, record);
  }
}

asio::awaitable<void> ClusterNode::settle_written(VelkId id, std::uint64_t session, std::uint64_t revision,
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

// --- the link coming and going ---------------------------------------------------

void ClusterNode::on_link_state(bool up) {
  if (stopped_) return;
  // Cut off, the node serves its own Velks alone; the operator should know.
  log::event(up ? log::Level::info : log::Level::warn, up ? "cluster_linked" : "cluster_link_lost",
             {{"node", name_}});
  std::uint64_t epoch = 0;
  {
    std::lock_guard lock(mutex_);
    epoch = ++link_epoch_;  // a binding of an earlier connection gives up
    if (link_connected_ && !up) link_lost_at_ = Clock::now();
    link_connected_ = up;
    if (!up) {
      link_up_ = false;
    } else {
      // Silence while this node was cut off says nothing about the others.
      linked_since_ = Clock::now();
      for (auto& [node, when] : seen_) when = linked_since_;
    }
  }
  if (!up) {
    metrics::set_cluster_linked(false);
    metrics::count_cluster_link_lost();
    return;
  }
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  NatsLink* link = link_.get();
  link->post_blocking([weak, link, epoch] {
    if (auto self = weak.lock()) self->attach(*link, epoch);
  });
}

bool ClusterNode::link_connected() {
  std::lock_guard lock(mutex_);
  return link_connected_;
}

bool ClusterNode::cut_off() {
  std::lock_guard lock(mutex_);
  // Losing one NATS server is no cut: the client moves to another within a
  // reconnection's wait. Only a link down for as long as a claim waits is.
  return !link_connected_ && Clock::now() - link_lost_at_ >= options_.settings.timings.claim_wait;
}

bool ClusterNode::binding_wanted(std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  return !stopped_ && epoch == link_epoch_;
}

void ClusterNode::attach(NatsLink& link, std::uint64_t epoch) {
  // Until it holds: during an election of the servers (a restart of all of
  // them, the stream's leader lost) binding fails for a few seconds, and a
  // node that gave up would stay an island for good.
  auto wait = options_.settings.timings.bind_retry;
  std::string last_failure;
  for (;;) {
    if (!binding_wanted(epoch)) return;
    // A bucket that NATS lost (a server started afresh) is made again here.
    const NatsLink::BucketSettings wanted{std::string(REGISTRY_BUCKET), false,
                                          options_.settings.timings.registry_max_age, options_.settings.replicas};
    auto made = link.bind_bucket(wanted);
    if (made) {
      if (!made->warning.empty()) {
        log::event(log::Level::warn, "cluster_replicas",
                   {{"node", name_}, {"bucket", REGISTRY_BUCKET}, {"reason", made->warning}});
      }
      if (!last_failure.empty()) log::event(log::Level::info, "cluster_bound", {{"node", name_}});
      bound(std::move(made->bucket), epoch);
      return;
    }
    if (made.error() != last_failure) {
      // Once per change: a failure repeated every few seconds says nothing new.
      last_failure = made.error();
      log::event(log::Level::warn, "cluster_bind_failed", {{"node", name_}, {"reason", last_failure}});
    }
    // Waited in short steps so that a stop is never held up.
    const auto until = Clock::now() + wait;
    while (Clock::now() < until && binding_wanted(epoch)) {
      std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
    }
    wait = std::min(wait * 2, options_.settings.timings.bind_retry_max);
  }
}

void ClusterNode::bound(std::shared_ptr<KvBucket> kv, std::uint64_t epoch) {
  std::vector<std::pair<VelkId, LocalClaim>> mine;
  std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases;
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || epoch != link_epoch_) return;  // the link went again meanwhile
    bucket_ = kv;
    link_up_ = true;
    metrics::set_cluster_linked(true);
    mine.assign(locals_.begin(), locals_.end());
    releases.assign(pending_releases_.begin(), pending_releases_.end());
    pending_releases_.clear();
  }
  asio::co_spawn(next_worker(), restore(std::move(kv), std::move(mine), std::move(releases)), asio::detached);
}

asio::awaitable<void> ClusterNode::restore(std::shared_ptr<KvBucket> kv, std::vector<std::pair<VelkId, LocalClaim>> mine,
                                           std::vector<std::pair<VelkId, std::pair<std::uint64_t, RegistryRecord>>> releases) {
  auto self = shared_from_this();
  for (auto& [id, release] : releases) co_await release_in_bucket(id, release.first, release.second);
  // Our registrations back into the bucket: those made while cut off, and any
  // the bucket no longer holds. One that another node took meanwhile stays there.
  auto pause = options_.settings.timings.bind_retry;
  for (auto& [id, claim] : mine) {
    auto current = co_await registry_.read(*kv, id);
    // The bucket may not answer for a few seconds after a reconnection (its
    // stream electing a leader): wait for it as long as this binding holds;
    // a later binding restores again.
    while (!current) {
      if (bucket() != kv) co_return;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::as_tuple(use_awaitable));
      pause = std::min(pause * 2, options_.settings.timings.bind_retry_max);
      current = co_await registry_.read(*kv, id);
    }
    const RegistryRecord mine_record{name_, claim.session, claim.key, claim.timestamp};
    std::optional<std::uint64_t> revision;
    if (*current && (*current)->record == mine_record) {
      revision = (*current)->revision;
    } else if (!registry_.judge(id, *current, mine_record)) {
      const Bytes value = encode_record(mine_record);
      const std::string key = std::to_string(id);
      auto written = *current ? co_await kv->update(key, value, (*current)->revision) : co_await kv->create(key, value);
      if (written) revision = *written;
    }
    if (revision) co_await settle_written(id, claim.session, *revision, mine_record);
  }
}

void ClusterNode::subscribe_all() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  auto add = [&](const std::string& subject, std::function<void(ClusterNode&, NatsMessage)> f) {
    auto sub = link_->subscribe(subject, options_.workers.front(), [weak, f = std::move(f)](NatsMessage m) {
      if (auto self = weak.lock()) f(*self, std::move(m));
    });
    if (sub) subscriptions_.push_back(std::move(*sub));
  };
  add("zv.heartbeat", [](ClusterNode& n, NatsMessage m) { n.on_heartbeat(m); });
  add("zv.node." + name_ + ".deliver", [](ClusterNode& n, NatsMessage m) { n.on_deliver(std::move(m)); });
  add("zv.node." + name_ + ".answer", [](ClusterNode& n, NatsMessage m) { n.on_answer(m); });
  add("zv.grant", [](ClusterNode& n, NatsMessage m) { n.on_grant(m); });
  add("zv.udp", [](ClusterNode& n, NatsMessage m) { n.on_udp_member(m); });
}

// --- registry --------------------------------------------------------------------

asio::awaitable<Result<ClusterNode::Claim, ClaimRefusal>> ClusterNode::claim(VelkId id, const PublicKey& key,
                                                                          std::uint64_t timestamp) {
  Claim claim{next_session_.fetch_add(1, std::memory_order_relaxed), std::nullopt, std::nullopt, key, timestamp};
  // While the node is linked, only the bucket decides: a bucket that does not
  // answer (its stream electing a leader, no responders) is waited for, with
  // a deadline. Acknowledged on this node's word alone, the registration would
  // miss the bucket and could hold an ID another node gives to another key.
  // Only a node cut off from NATS decides alone, as a single node would.
  const auto deadline = Clock::now() + options_.settings.timings.claim_wait;
  auto pause = options_.settings.timings.bind_retry;
  std::optional<ClaimWaiting> waiting;
  for (;;) {
    if (auto kv = bucket()) {
      const RegistryRecord record{name_, claim.session, key, timestamp};
      const auto believed = believed_entry(id);
      auto written = co_await registry_.claim_believing(*kv, id, record, believed);
      if (written) {
        claim.revision = *written;
        break;
      }
      if (written.error() != ClaimRefusal::Unavailable) co_return written.error();
    } else if (cut_off()) {
      break;  // decided here, as a single node would
    }
    // The bucket did not answer, or the link is moving to another server, or
    // binding again after an election: in a moment it may. A link that is
    // down decides at cut_off(); one that is up but gets no answer gives up
    // at the deadline.
    const auto now = Clock::now();
    if (now >= deadline && link_connected()) {
      metrics::count_cluster_claim_abandoned();
      co_return ClaimRefusal::Unavailable;
    }
    if (!waiting) waiting.emplace();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    timer.expires_after(std::clamp<Clock::duration>(left, std::chrono::milliseconds(10), pause));
    co_await timer.async_wait(asio::as_tuple(use_awaitable));
    pause = std::min(pause * 2, options_.settings.timings.bind_retry_max);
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

std::optional<RegistryRead> ClusterNode::believed_entry(VelkId id) {
  std::lock_guard lock(mutex_);
  if (auto it = locals_.find(id); it != locals_.end()) {
    const LocalClaim& c = it->second;
    // Written only here while NATS was away: what the bucket holds is unknown.
    if (!c.revision) return std::nullopt;
    return RegistryRead{RegistryRecord{name_, c.session, c.key, c.timestamp}, *c.revision};
  }
  if (auto it = released_.find(id); it != released_.end()) {
    return RegistryRead{RegistryRecord{"", 0, it->second.key, it->second.timestamp}, it->second.revision};
  }
  // Most likely never registered (or long enough ago that its entry went).
  return std::nullopt;
}

void ClusterNode::remember_release(VelkId id, std::uint64_t revision, const RegistryRecord& written) {
  std::lock_guard lock(mutex_);
  if (locals_.contains(id)) return;  // registered here again meanwhile
  released_[id] = Released{revision, written.public_key, written.timestamp};
  released_order_.push_back(id);
  while (released_order_.size() > RELEASED_KEPT) {
    released_.erase(released_order_.front());
    released_order_.pop_front();
  }
}

void ClusterNode::undo(VelkId id, const Claim& claim) {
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
  auto kv = bucket();
  if (!kv) return;
  // Put the earlier session back in the bucket over our own entry.
  const RegistryRecord ours{name_, claim.session, claim.key, claim.timestamp};
  asio::co_spawn(next_worker(), undo_in_bucket(std::move(kv), id, *claim.revision, restored, ours), asio::detached);
}

asio::awaitable<void> ClusterNode::undo_in_bucket(std::shared_ptr<KvBucket> kv, VelkId id, std::uint64_t revision,
                                                  std::optional<LocalClaim> restored, RegistryRecord ours) {
  auto self = shared_from_this();
  if (!restored) {
    co_await release_in_bucket(id, revision, ours);
    co_return;
  }
  const RegistryRecord back{name_, restored->session, restored->key, restored->timestamp};
  const Bytes value = encode_record(back);
  const std::string key = std::to_string(id);
  auto written = co_await kv->update(key, value, revision);
  if (!written) co_return;
  std::lock_guard lock(mutex_);
  auto it = locals_.find(id);
  if (it != locals_.end() && it->second.session == restored->session) it->second.revision = *written;
}

void ClusterNode::release(VelkId id, std::uint64_t session) {
  LocalClaim gone;
  {
    std::lock_guard lock(mutex_);
    auto it = locals_.find(id);
    // A newer registration of the ID here holds the entry now.
    if (it == locals_.end() || it->second.session != session) return;
    gone = it->second;
    locals_.erase(it);
  }
  if (!gone.revision || !link_) return;
  const RegistryRecord written{name_, gone.session, gone.key, gone.timestamp};
  asio::co_spawn(next_worker(), release_later(id, *gone.revision, written), asio::detached);
}

asio::awaitable<void> ClusterNode::release_later(VelkId id, std::uint64_t revision, RegistryRecord written) {
  auto self = shared_from_this();
  co_await release_in_bucket(id, revision, written);
}

asio::awaitable<void> ClusterNode::release_in_bucket(VelkId id, std::uint64_t revision, const RegistryRecord& written) {
  auto kv = bucket();
  if (kv) {
    auto done = co_await registry_.release(*kv, id, revision, written);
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

asio::awaitable<std::optional<VelkRoute>> ClusterNode::route(VelkId id) {
  auto local = [&]() -> std::optional<VelkRoute> {
    if (auto q = state_.queue_for(id)) return VelkRoute(std::move(*q));
    return std::nullopt;
  };
  auto kv = bucket();
  if (!kv) co_return local();
  auto found = co_await registry_.online(*kv, id);
  // Unreachable, or not in the bucket yet (registered while cut off): what this node knows.
  if (!found || !*found) co_return local();
  const RegistryRecord& r = **found;
  if (r.node == name_) co_return local();
  co_return VelkRoute(shared_from_this(), RemoteVelk{r.node, id, r.session});
}

asio::awaitable<std::vector<VelkId>> ClusterNode::online_subset(const std::vector<VelkId>& ids) {
  auto here = state_.online_subset(ids);
  absl::flat_hash_set<VelkId> online(here.begin(), here.end());
  std::vector<VelkId> ask;
  for (auto id : ids) {
    if (!online.contains(id) && std::find(ask.begin(), ask.end(), id) == ask.end()) ask.push_back(id);
  }
  auto kv = bucket();
  if (kv && !ask.empty()) {
    auto alive = co_await registry_.online_all(*kv, ask);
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

// --- messages to Velks on other nodes --------------------------------------------

std::optional<Bytes> ClusterNode::delivery(const RemoteVelk& target, const Packet& packet) {
  auto body = encode_packet(packet);
  if (!body) return std::nullopt;
  Bytes payload;
  payload.reserve(13 + name_.size() + body->size());
  put_u32(payload, target.id);
  put_u64(payload, target.session);
  payload.push_back(static_cast<std::uint8_t>(name_.size()));
  payload.insert(payload.end(), name_.begin(), name_.end());
  payload.insert(payload.end(), body->begin(), body->end());
  return payload;
}

asio::awaitable<bool> ClusterNode::send_remote(const RemoteVelk& target, const Packet& packet) {
  if (!link_ || !link_->connected()) co_return false;
  const auto payload = delivery(target, packet);
  if (!payload) co_return false;
  const std::string subject = "zv.node." + target.node + ".deliver";
  auto outcome = co_await link_->request(subject, *payload, options_.settings.timings.remote_send);
  auto* reply = std::get_if<Bytes>(&outcome);
  co_return reply && reply->size() == 1 && (*reply)[0] == 1;
}

void ClusterNode::post_remote(const RemoteVelk& target, const Packet& packet) {
  if (!link_ || !link_->connected()) return;
  if (auto payload = delivery(target, packet)) link_->publish("zv.node." + target.node + ".deliver", *payload);
}

void ClusterNode::on_deliver(NatsMessage m) {
  asio::co_spawn(next_worker(), deliver(std::move(m)), asio::detached);
}

asio::awaitable<void> ClusterNode::deliver(NatsMessage m) {
  auto self = shared_from_this();
  Reader in{m.data};
  const auto id = static_cast<VelkId>(in.number(4));
  const std::uint64_t session = in.number(8);
  const std::string origin = text_of(in.take(static_cast<std::size_t>(in.number(1))));
  auto packet = in.ok ? decode_packet(in.rest) : Result<Packet, PacketError>(PacketError::truncated());
  bool queued = false;
  if (packet) {
    std::optional<OutboundSender> queue;
    {
      std::lock_guard lock(mutex_);
      auto it = locals_.find(id);
      if (it != locals_.end() && it->second.session == session) queue = state_.queue_for(id);
    }
    if (auto* incoming = std::get_if<msg::IncomingConnection>(&*packet)) remember_origin(incoming->token, origin);
    if (queue) queued = co_await queue->send(std::move(*packet));
  }
  const Bytes answer{static_cast<std::uint8_t>(queued ? 1 : 0)};
  if (link_ && !m.reply.empty()) link_->publish(m.reply, answer);
}

void ClusterNode::remember_origin(const SessionToken& token, const std::string& origin) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  while (!origin_order_.empty() && now - origin_order_.front().first >= ORIGIN_KEEP) {
    auto it = origins_.find(origin_order_.front().second);
    if (it != origins_.end() && it->second.second == origin_order_.front().first) origins_.erase(it);
    origin_order_.pop_front();
  }
  origins_[token] = {origin, now};
  origin_order_.emplace_back(now, token);
}

bool ClusterNode::forward_answer(const SessionToken& token, CandidateTexts texts) {
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    auto node = origins_.extract(token);
    if (node.empty()) return false;
    origin = std::move(node.mapped().first);
  }
  if (!link_) return false;
  Bytes payload(token.begin(), token.end());
  put_u32(payload, static_cast<std::uint32_t>(texts.candidate_a.size()));
  payload.insert(payload.end(), texts.candidate_a.begin(), texts.candidate_a.end());
  payload.insert(payload.end(), texts.candidate_b.begin(), texts.candidate_b.end());
  return link_->publish("zv.node." + origin + ".answer", payload);
}

void ClusterNode::on_answer(const NatsMessage& m) {
  Reader in{m.data};
  SessionToken token{};
  auto t = in.take(token.size());
  if (!in.ok) return;
  std::copy(t.begin(), t.end(), token.begin());
  auto a = in.take(static_cast<std::size_t>(in.number(4)));
  if (!in.ok) return;
  if (auto answer = state_.take_pending_answer(token)) {
    answer->send(CandidateTexts{text_of(a), text_of(in.rest)});
  }
}

void ClusterNode::share_grant(const SessionToken& token) {
  if (!link_) return;
  Bytes payload(token.begin(), token.end());
  payload.insert(payload.end(), name_.begin(), name_.end());
  link_->publish("zv.grant", payload);
}

void ClusterNode::on_grant(const NatsMessage& m) {
  if (m.data.size() <= 16) return;
  if (text_of(std::span(m.data).subspan(16)) == name_) return;  // granted here already
  SessionToken token{};
  std::copy(m.data.begin(), m.data.begin() + 16, token.begin());
  state_.grant_udp_relay(token, MonoClock::now());
}

bool ClusterNode::is_node_link(ClientStream& stream) const {
  boost::system::error_code ec;
  const auto local = stream.tcp().local_endpoint(ec);
  return !ec && local.port() == node_port_ && local.address() == options_.settings.node_ip;
}

// --- UDP relay sessions with members on two nodes ----------------------------------

Result<UdpNodeSide, std::string> ClusterNode::open_udp(asio::any_io_executor executor) {
  const auto& s = options_.settings;
  const asio::ip::udp::endpoint ep(s.node_ip, node_port_);
  boost::system::error_code ec;
  asio::ip::udp::socket socket(executor);
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return "failed to bind UDP node address " + s.node_addr + ": " + ec.message();
  udp_announcement_ = name_ + " " + s.node_ip.to_string() + " " + std::to_string(node_port_);
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  return UdpNodeSide{std::move(socket), [weak](const SessionToken& token) {
                       if (auto self = weak.lock()) self->announce_udp_member(token);
                     }};
}

void ClusterNode::set_udp_members(RemoteMemberSink sink) {
  std::lock_guard lock(mutex_);
  udp_members_ = std::move(sink);
}

void ClusterNode::announce_udp_member(const SessionToken& token) {
  if (!link_ || stopped_ || udp_announcement_.empty()) return;
  Bytes payload(token.begin(), token.end());
  payload.insert(payload.end(), udp_announcement_.begin(), udp_announcement_.end());
  link_->publish("zv.udp", payload);
}

void ClusterNode::on_udp_member(const NatsMessage& m) {
  if (m.data.size() <= 16) return;
  const std::string text = text_of(std::span(m.data).subspan(16));
  const auto first = text.find(' ');
  const auto second = text.find(' ', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) return;
  if (std::string_view(text).substr(0, first) == name_) return;  // our own member
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(text.substr(first + 1, second - first - 1), ec);
  const auto port_text = text.substr(second + 1);
  unsigned port = 0;
  const auto [end, err] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec || err != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) return;
  const asio::ip::udp::endpoint ep(ip, static_cast<std::uint16_t>(port));
  const auto node = SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (!node) return;
  SessionToken token{};
  std::copy(m.data.begin(), m.data.begin() + 16, token.begin());
  RemoteMemberSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = udp_members_;
  }
  if (sink) sink(token, *node);
}

// --- relays bridged between nodes ------------------------------------------------

std::unique_ptr<NatsSubscription> ClusterNode::advertise_relay(const SessionToken& token) {
  if (!link_ || !link_->connected()) return nullptr;
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  auto sub = link_->subscribe("zv.relay." + hex_of(token), options_.workers.front(), [weak](NatsMessage m) {
    auto self = weak.lock();
    if (!self || m.reply.empty() || !self->link_) return;
    const Bytes where(self->node_addr_text_.begin(), self->node_addr_text_.end());
    self->link_->publish(m.reply, where);
  });
  if (!sub) return nullptr;
  return std::move(*sub);
}

asio::awaitable<void> ClusterNode::join_elsewhere(ClientStream& joiner, const msg::RelayJoin& join) {
  auto self = shared_from_this();
  if (!link_) co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  const std::string subject = "zv.relay." + hex_of(join.token);
  const Bytes nothing;
  auto located = co_await link_->request(subject, nothing, options_.settings.timings.locate);
  auto* where = std::get_if<Bytes>(&located);
  if (!where) co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  const std::string text = text_of(*where);
  const auto space = text.find(' ');
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(text.substr(0, space), bad);
  if (bad || space == std::string::npos) co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  const auto port = static_cast<std::uint16_t>(std::stoul(text.substr(space + 1)));

  asio::ip::tcp::socket socket(joiner.get_executor());
  auto [connect_ec] =
      co_await socket.async_connect(asio::ip::tcp::endpoint(ip, port), asio::as_tuple(use_awaitable));
  if (connect_ec) co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  ClientStream bridge(std::move(socket));

  // The far node runs the join against its waiting requester and answers as it
  // would answer a joiner of its own.
  const Packet forwarded{msg::RelayJoin{join.token, join.relay_key}};
  auto sent = co_await write_packet(bridge, forwarded);
  if (!sent.has_value()) co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  FrameReader reader;
  auto answer = co_await read_packet(bridge, reader, state_.timeouts.first_message);
  auto* packet = std::get_if<Packet>(&answer);
  if (packet && std::holds_alternative<msg::ServerError>(*packet)) {
    const std::string refused = std::get<msg::ServerError>(*packet).text;
    co_return co_await refuse(joiner, refused);
  }
  if (!packet || !std::holds_alternative<msg::RelayReady>(*packet)) {
    co_return co_await refuse(joiner, refusal::INVALID_RELAY_TOKEN);
  }
  const Packet ready{msg::RelayReady{}};
  auto written = co_await write_packet(joiner, ready);
  if (!written.has_value()) co_return;  // closing the bridge ends the far side's relay
  RelayOptions options;
  options.reset_joiner_on_error = true;  // the bridge carries a failure on as a reset
  co_await relay_streams(joiner, bridge, options);
}

asio::awaitable<void> ClusterNode::accept_loop() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  const auto acceptor_owner = acceptor_;
  auto& acceptor = *acceptor_owner;
  for (;;) {
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    auto worker = next_worker();
    self.reset();
    auto [ec, socket] = co_await acceptor.async_accept(worker, asio::as_tuple(use_awaitable));
    self = weak.lock();
    if (!self || stopped_) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    asio::co_spawn(worker, link_session(ClientStream(std::move(socket))), asio::detached);
  }
}

// A connection from another node: one RelayJoin for a requester waiting here,
// handled as the joiner road handles its own.
asio::awaitable<void> ClusterNode::link_session(ClientStream stream) {
  auto self = shared_from_this();
  FrameReader reader;
  auto first = co_await read_packet(stream, reader, state_.timeouts.first_message);
  auto* packet = std::get_if<Packet>(&first);
  auto* join = packet ? std::get_if<msg::RelayJoin>(packet) : nullptr;
  if (!join) co_return;
  if (!state_.relay_key_accepted(join->relay_key)) co_return co_await refuse(stream, refusal::INVALID_RELAY_KEY);
  auto requester = state_.take_pending_relay(join->token);
  if (!requester) co_return co_await refuse(stream, refusal::INVALID_RELAY_TOKEN);
  const Packet ready{msg::RelayReady{}};
  auto written = co_await write_packet(stream, ready);
  if (!written.has_value()) co_return;
  requester->send(std::move(stream));
}

}  // namespace zantvelk::cluster
