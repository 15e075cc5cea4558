#pragma once
// Messages between the nodes of a cluster on behalf of the roads: a message
// into the queue of a Velk registered on another node (and that node's answer
// whether it was queued), a target's CandidateReport carried back to the node
// where its brokering waits, and session tokens granted for UDP everywhere.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/net/runtime_clock.hpp"
#include "server/roads/velk_route.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk::cluster {

class ClusterNode;

// A registered session on another node.
struct RemoteVelk {
  std::string node;
  VelkId id = 0;
  std::uint64_t session = 0;
};

class NodeMessages {
 public:
  explicit NodeMessages(ClusterNode& node) : node_(node) {}
  NodeMessages(const NodeMessages&) = delete;
  NodeMessages& operator=(const NodeMessages&) = delete;

  // The queue of `target` as the roads send to it.
  std::shared_ptr<RemoteQueue> remote_queue(RemoteVelk target);

  // Into the queue of `target`: true once queued there; false when the session
  // has ended, its node is gone or NATS cannot be reached.
  asio::awaitable<bool> send(const RemoteVelk& target, const Packet& packet);
  // The same without waiting for (or getting) the far node's answer.
  void post(const RemoteVelk& target, const Packet& packet);
  // zv.node.<this>.deliver: into the queue of a session here, answered 1 or 0.
  void on_deliver(NatsMessage m);

  // A CandidateReport whose brokering waits on another node; false when none does.
  bool forward_answer(const SessionToken& token, const CandidateTexts& texts);
  // zv.node.<this>.answer: for a brokering waiting here.
  void on_answer(const NatsMessage& m);

  // Tells every other node that `token` may open a UDP relay (by its hash).
  void share_grant(const SessionToken& token);
  // zv.grant: a grant issued on another node.
  void on_grant(const NatsMessage& m);

 private:
  asio::awaitable<void> deliver(NatsMessage m);
  void remember_origin(const SessionToken& token, const std::string& origin);

  ClusterNode& node_;
  std::mutex mutex_;
  // Brokerings whose requester waits on another node, by token, for the
  // target's answer; kept for ORIGIN_KEEP and forgotten in insertion order.
  absl::flat_hash_map<SessionToken, std::pair<std::string, MonoClock::time_point>> origins_;
  std::deque<std::pair<MonoClock::time_point, SessionToken>> origin_order_;
};

}  // namespace zantvelk::cluster
