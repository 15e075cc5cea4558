#include "server/cluster/node_messages.hpp"

#include "proto/node_bus.hpp"
#include "proto/token_hash.hpp"
#include "server/cluster/cluster_node.hpp"

namespace zantvelk::cluster {

namespace {

using Clock = MonoClock;

// How long a node remembers which node a brokering's requester waits on: the
// target's answer comes within the two 3-second windows of the brokering.
constexpr auto ORIGIN_KEEP = std::chrono::seconds(30);

std::string deliver_subject(const std::string& node) { return "zv.node." + node + ".deliver"; }

// A Velk registered on another node, reached through the bus.
class RemoteVelkQueue final : public RemoteQueue {
 public:
  RemoteVelkQueue(std::shared_ptr<ClusterNode> node, RemoteVelk target)
      : node_(std::move(node)), target_(std::move(target)) {}
  asio::awaitable<bool> send(const Packet& packet) override {
    co_return co_await node_->messages().send(target_, packet);
  }
  void post(const Packet& packet) override { node_->messages().post(target_, packet); }

 private:
  std::shared_ptr<ClusterNode> node_;
  RemoteVelk target_;
};

std::optional<Bytes> delivery(const RemoteVelk& target, const std::string& origin, const Packet& packet) {
  auto body = encode_packet(packet);
  if (!body) return std::nullopt;
  return node_message::encode_delivery(target.id, target.session, origin, *body);
}

}  // namespace

std::shared_ptr<RemoteQueue> NodeMessages::remote_queue(RemoteVelk target) {
  return std::make_shared<RemoteVelkQueue>(node_.shared_from_this(), std::move(target));
}

// --- messages to Velks on other nodes --------------------------------------------

asio::awaitable<bool> NodeMessages::send(const RemoteVelk& target, const Packet& packet) {
  if (!node_.link_usable()) co_return false;
  const auto payload = delivery(target, node_.name(), packet);
  if (!payload) co_return false;
  const std::string subject = deliver_subject(target.node);
  auto outcome = co_await node_.link()->request(subject, *payload, node_.settings().timings.remote_send);
  auto* reply = std::get_if<Bytes>(&outcome);
  co_return reply && node_message::delivery_queued(*reply);
}

void NodeMessages::post(const RemoteVelk& target, const Packet& packet) {
  if (!node_.link_usable()) return;
  if (auto payload = delivery(target, node_.name(), packet)) node_.link()->publish(deliver_subject(target.node), *payload);
}

void NodeMessages::on_deliver(NatsMessage m) {
  node_.run_errand(deliver(std::move(m)));
}

asio::awaitable<void> NodeMessages::deliver(NatsMessage m) {
  auto self = node_.shared_from_this();
  const auto message = node_message::decode_delivery(m.data);
  auto packet = message ? decode_packet(message->body) : Result<Packet, PacketError>(PacketError::truncated());
  bool queued = false;
  if (packet) {
    std::optional<OutboundSender> queue = node_.registry().queue_of_session(message->id, message->session);
    if (auto* incoming = std::get_if<msg::IncomingConnection>(&*packet)) {
      remember_origin(incoming->token, message->origin);
    }
    if (queue) queued = co_await queue->send(std::move(*packet));
  }
  const Bytes answer = node_message::encode_delivery_reply(queued);
  if (node_.link() && !m.reply.empty()) node_.link()->publish(m.reply, answer);
}

// --- candidate reports back to the requester's node --------------------------------

void NodeMessages::remember_origin(const SessionToken& token, const std::string& origin) {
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

bool NodeMessages::forward_answer(const SessionToken& token, const CandidateTexts& texts) {
  std::string origin;
  {
    std::lock_guard lock(mutex_);
    auto node = origins_.extract(token);
    if (node.empty()) return false;
    origin = std::move(node.mapped().first);
  }
  if (!node_.link()) return false;
  const Bytes payload = node_message::encode_answer(token, texts.candidate_a, texts.candidate_b);
  return node_.link()->publish("zv.node." + origin + ".answer", payload);
}

void NodeMessages::on_answer(const NatsMessage& m) {
  auto answer = node_message::decode_answer(m.data);
  if (!answer) return;
  if (auto waiting = node_.state().take_pending_answer(answer->token)) {
    waiting->send(CandidateTexts{std::move(answer->candidate_a), std::move(answer->candidate_b)});
  }
}

// --- UDP grants ----------------------------------------------------------------------

void NodeMessages::share_grant(const SessionToken& token) {
  if (!node_.link()) return;
  // The bus learns the token's hash only; a join names the token, whose
  // hash the other nodes look up.
  const Bytes payload = node_message::encode_grant(token_hash(token), node_.name());
  node_.link()->publish("zv.grant", payload);
}

void NodeMessages::on_grant(const NatsMessage& m) {
  const auto grant = node_message::decode_grant(m.data);
  if (!grant || grant->node == node_.name()) return;  // granted here already
  // Granted under the token's hash: a UdpJoin here names the token, and the
  // UDP service looks its hash up when the token itself was not granted here.
  node_.state().grant_udp_relay(grant->token, MonoClock::now());
}

}  // namespace zantvelk::cluster
