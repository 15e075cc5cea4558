#pragma once
// UDP relay sessions whose two members talk to different nodes. When a member
// is newly placed here, every other node learns it (zv.udp): this node's UDP
// node socket, bound on the node address, is where its partner's datagrams go.
// What the other nodes announce reaches the UDP service as remote members.

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "proto/node_bus.hpp"
#include "proto/packet.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/udp/udp_service.hpp"

namespace zantvelk::cluster {

class ClusterNode;

class UdpBridge {
 public:
  explicit UdpBridge(ClusterNode& node) : node_(node) {}
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  // The UDP side of the node address, on `executor` (the UDP service's): the
  // socket other nodes send relayed datagrams to, bound on the node port, and
  // the announcement of the members placed here.
  Result<UdpNodeSide, std::string> open(asio::any_io_executor executor);
  // Where members announced by other nodes go (the UDP service's sink).
  void set_members(RemoteMemberSink sink);
  // zv.udp: a member placed on another node.
  void on_member(const NatsMessage& m);
  // The node leaves: nothing more reaches the UDP service.
  void stop();

 private:
  // A member of `token` was newly placed here: every other node learns it.
  void announce(const SessionToken& token);

  ClusterNode& node_;
  std::optional<node_message::NodeAddress> address_;  // of the UDP node socket, once open
  std::mutex mutex_;
  RemoteMemberSink members_;
};

}  // namespace zantvelk::cluster
