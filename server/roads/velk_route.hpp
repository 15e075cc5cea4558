#pragma once
// Where an online Velk's queue is: here, as the sending handle of its
// OutboundQueue, or in its session on another node of the cluster. The roads
// send through either alike; a send to another node keeps the queue's own
// semantics there (a waiting send into a bounded queue, refused once the
// session has ended) and says which came true.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proto/packet.hpp"
#include "server/state/outbound_queue.hpp"

namespace zantvelk {

// A registered session on another node, as the cluster reaches it.
class RemoteQueue {
 public:
  virtual ~RemoteQueue() = default;
  // True once queued there; false when the session is gone or its node cannot
  // be reached.
  virtual boost::asio::awaitable<bool> send(const Packet& packet) = 0;
  // Sent off without waiting for the far node's answer (that node still waits
  // for room in the queue, in order after earlier sends).
  virtual void post(const Packet& packet) = 0;
};

class VelkRoute {
 public:
  explicit VelkRoute(OutboundSender local) : local_(std::move(local)) {}
  explicit VelkRoute(std::shared_ptr<RemoteQueue> remote) : remote_(std::move(remote)) {}

  bool is_local() const { return local_.has_value(); }
  const OutboundSender* local() const { return local_ ? &*local_ : nullptr; }

  // True once queued; false when the session is gone (or its node cannot be
  // reached), and the message is dropped then.
  boost::asio::awaitable<bool> send(Packet&& packet) const;

  // For a message whose outcome nobody looks at: here the same waiting send;
  // to another node it is sent off without waiting for the far side's answer.
  boost::asio::awaitable<void> send_without_answer(Packet&& packet) const;

 private:
  std::optional<OutboundSender> local_;
  std::shared_ptr<RemoteQueue> remote_;
};

}  // namespace zantvelk
