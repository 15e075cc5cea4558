#include "server/cluster/cluster_node.hpp"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/node_bus.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk::cluster {

namespace {

// The runtime's clock: a node's liveness is a time rule a test moves.
using Clock = MonoClock;

}  // namespace

// --- start and stop --------------------------------------------------------------

ClusterNode::ClusterNode(Options options, ServerState& state)
    : options_(std::move(options)),
      state_(state),
      name_(options_.name.empty() ? random_node_name() : options_.name),
      registry_(*this),
      messages_(*this),
      relays_(*this),
      udp_(*this) {}

Result<std::shared_ptr<ClusterNode>, std::string> ClusterNode::start(Options options, ServerState& state) {
  if (options.workers.empty() || options.loops.size() != options.workers.size() ||
      options.errands.size() != options.workers.size()) {
    return std::string("no workers for the cluster");
  }
  std::shared_ptr<ClusterNode> node(new ClusterNode(std::move(options), state));
  const auto& s = node->options_.settings;

  // The node address first: a node that cannot be reached for relays must not join.
  if (auto bound = node->relays_.bind(); !bound) return bound.error();
  // A port of the system's choice is one for TCP only; UDP uses the node port
  // too, and on a busy machine another program may hold its UDP side: then
  // the next port is taken.
  for (int attempt = 1; s.node_port == 0 && !node->udp_.hold_chosen_port(); ++attempt) {
    if (attempt == 50) return std::string("no node port free for both TCP and UDP");
    if (auto bound = node->relays_.bind(); !bound) return bound.error();
  }

  NatsLink::Options lo;
  lo.urls = s.nats_urls;
  lo.name = "zantvelk-" + node->name_;
  lo.kv_wait = s.timings.kv_wait;
  lo.creds_file = s.security.creds_file;
  lo.ca_file = s.security.ca_file;
  lo.cert_file = s.security.cert_file;
  lo.key_file = s.security.key_file;
  lo.events = node->first_worker();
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

  node->heartbeat_timer_ = std::make_shared<RuntimeTimer>(node->first_worker());
  node->options_.loops.front()->spawn(node->heartbeat_loop());
  node->registry_.start_refresh();
  return node;
}

ClusterNode::~ClusterNode() { stop(); }

void ClusterNode::stop() {
  if (stopped_.exchange(true)) return;
  // The timer belongs to a worker; it is cancelled there, and its loop holds
  // it until then.
  asio::post(first_worker(), [timer = heartbeat_timer_] {
    if (timer) timer->cancel();
  });
  registry_.stop_refresh();
  {
    std::lock_guard lock(mutex_);
    bucket_.reset();
    link_up_ = false;
  }
  udp_.stop();
  subscriptions_.clear();
  link_.reset();
}

asio::any_io_executor ClusterNode::next_worker() {
  // Round robin: with 4 workers, counter value 5 picks worker 1. Relaxed order is enough because
  // the counter protects no other data.
  auto i = next_worker_.fetch_add(1, std::memory_order_relaxed);
  return options_.workers[i % options_.workers.size()];
}

void ClusterNode::run_errand(asio::awaitable<void> task) {
  auto i = next_worker_.fetch_add(1, std::memory_order_relaxed);
  options_.errands[i % options_.errands.size()]->spawn(std::move(task));
}

std::shared_ptr<KvBucket> ClusterNode::bucket() {
  std::lock_guard lock(mutex_);
  // Null means "work without the cluster", and callers must handle it. The pointer itself may
  // still be set while the link is down, so link_up_ decides.
  return link_up_ ? bucket_ : nullptr;
}

bool ClusterNode::linked() const {
  std::lock_guard lock(mutex_);
  return link_up_ && bucket_ && link_ && link_->connected();
}

// --- liveness --------------------------------------------------------------------

bool ClusterNode::node_alive(const std::string& node) {
  if (node == name_) return true;
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = seen_.find(node);
  // A node not heard of since this one linked may simply not have beaten yet.
  const auto last = it == seen_.end() ? linked_since_ : it->second.at;
  return now - last < options_.settings.timings.node_dead_after;
}

bool ClusterNode::live_node_named(const std::string& node, const asio::ip::address& ip, std::uint16_t port) {
  std::lock_guard lock(mutex_);
  auto it = seen_.find(node);
  return it != seen_.end() && it->second.address && it->second.address->address() == ip &&
         it->second.address->port() == port && Clock::now() - it->second.at < options_.settings.timings.node_dead_after;
}

bool ClusterNode::live_node_address(const asio::ip::address& ip, std::optional<std::uint16_t> port) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  for (const auto& [node, seen] : seen_) {
    if (!seen.address || now - seen.at >= options_.settings.timings.node_dead_after) continue;
    if (seen.address->address() == ip && (!port || seen.address->port() == *port)) return true;
  }
  return false;
}

std::vector<asio::ip::tcp::endpoint> ClusterNode::node_addresses() {
  std::vector<asio::ip::tcp::endpoint> known;
  std::lock_guard lock(mutex_);
  for (const auto& [node, seen] : seen_) {
    if (seen.address) known.push_back(*seen.address);
  }
  return known;
}

std::size_t ClusterNode::nodes_heard() {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [node, seen] : seen_) {
    if (seen.address && now - seen.at < options_.settings.timings.node_dead_after) ++n;
  }
  return n;
}

void ClusterNode::on_heartbeat(const NatsMessage& m) {
  // The address is the one the other nodes connect to, and the only one this
  // node takes node connections from.
  const auto beat = node_message::decode_heartbeat(m.data);
  if (beat.node.empty() || beat.node == name_) return;
  std::optional<asio::ip::tcp::endpoint> at;
  if (beat.address) {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(beat.address->ip, ec);
    if (!ec) at = asio::ip::tcp::endpoint(ip, beat.address->port);
  }
  {
    std::lock_guard lock(mutex_);
    auto& seen = seen_[beat.node];
    seen.at = Clock::now();
    if (!at || seen.address == at) return;
    seen.address = *at;
  }
  // A new node address: the UDP service never takes its node socket as a member.
  udp_.node_seen(*at);
}

void ClusterNode::publish_heartbeat(NatsLink& link) {
  if (!link.connected()) return;
  const Bytes beat = node_message::encode_heartbeat(name_, relays_.address());
  link.publish("zv.heartbeat", beat);
}

asio::awaitable<void> ClusterNode::heartbeat_loop() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  const auto timer_owner = heartbeat_timer_;
  auto& timer = *timer_owner;
  for (;;) {
    auto self = weak.lock();
    if (!self || stopped_) co_return;
    // On a worker: stop() lets the link go only once the workers are halted.
    if (link_) publish_heartbeat(*link_);
    timer.expires_after(options_.settings.timings.heartbeat);
    self.reset();  // a sleeping loop does not keep the node alive
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) co_return;
  }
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
      for (auto& [node, seen] : seen_) seen.at = linked_since_;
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
      bound(std::move(made->bucket), epoch, link);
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

void ClusterNode::bound(std::shared_ptr<KvBucket> kv, std::uint64_t epoch, NatsLink& link) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || epoch != link_epoch_) return;  // the link went again meanwhile
    bucket_ = kv;
    link_up_ = true;
    metrics::set_cluster_linked(true);
  }
  // The others take node connections and UDP announcements only from nodes
  // they have heard: say so at once rather than at the next beat.
  publish_heartbeat(link);
  // Bound first: a claim from here on writes to the bucket itself, and what
  // came before is put back by the registry.
  registry_.relinked(std::move(kv));
}

void ClusterNode::subscribe_all() {
  std::weak_ptr<ClusterNode> weak = weak_from_this();
  auto add = [&](const std::string& subject, std::function<void(ClusterNode&, NatsMessage)> f) {
    auto sub = link_->subscribe(subject, first_worker(), [weak, f = std::move(f)](NatsMessage m) {
      if (auto self = weak.lock()) f(*self, std::move(m));
    });
    if (sub) subscriptions_.push_back(std::move(*sub));
  };
  add("zv.heartbeat", [](ClusterNode& n, NatsMessage m) { n.on_heartbeat(m); });
  add("zv.node." + name_ + ".deliver", [](ClusterNode& n, NatsMessage m) { n.messages_.on_deliver(std::move(m)); });
  add("zv.node." + name_ + ".answer", [](ClusterNode& n, NatsMessage m) { n.messages_.on_answer(m); });
  add("zv.grant", [](ClusterNode& n, NatsMessage m) { n.messages_.on_grant(m); });
  add("zv.udp", [](ClusterNode& n, NatsMessage m) { n.udp_.on_member(m); });
}

}  // namespace zantvelk::cluster
