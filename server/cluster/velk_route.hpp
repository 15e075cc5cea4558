#pragma once
// Where an online Velk's queue is: here, as the sending handle of its
// OutboundQueue, or in its session on another node of the cluster. The roads
// send through either alike; a send to another node keeps the queue's own
// semantics there (a waiting send into a bounded queue, refused once the
// session has ended) and says which came true.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/state/outbound_queue.hpp"

namespace zantvelk::cluster {

class ClusterNode;

// A registered session on another node.
struct RemoteVelk {
  std::string node;
  VelkId id = 0;
  std::uint64_t session = 0;
};

class VelkRoute {
 public:
  explicit VelkRoute(OutboundSender local) : local_(std::move(local)) {}
  VelkRoute(std::shared_ptr<ClusterNode> node, RemoteVelk remote)
      : node_(std::move(node)), remote_(std::move(remote)) {}

  bool is_local() const { return local_.has_value(); }
  const OutboundSender* local() const { return local_ ? &*local_ : nullptr; }

  // True once queued; false when the session is gone (or its node cannot be
  // reached), and the message is dropped then.
  boost::asio::awaitable<bool> send(Packet&& packet) const;

  // For a message whose outcome nobody looks at: here the same waiting send;
  // to another node it is sent off without waiting for the far side's answer
  // (that node still waits for room in the queue, in order after earlier sends).
  boost::asio::awaitable<void> send_without_answer(Packet&& packet) const;

 private:
  std::optional<OutboundSender> local_;
  std::shared_ptr<ClusterNode> node_;
  RemoteVelk remote_;
};

}  // namespace zantvelk::cluster
