#pragma once
// UDP relay sessions whose two members talk to different nodes. When a member
// is newly placed here, every other node learns it (zv.udp, under the token's
// hash): this node's UDP node socket, bound on the node address, is where its
// partner's datagrams go, and the member's address tells the others which
// address is a member already. What the other nodes announce, and the node
// sockets of the live nodes (never members of any session), reach the UDP
// service.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/node_bus.hpp"
#include "proto/packet.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/udp/udp_service.hpp"

namespace zantvelk::cluster {

class ClusterNode;

class UdpBridge {
 public:
  explicit UdpBridge(ClusterNode& node) : node_(node) {}
  ~UdpBridge();
  UdpBridge(const UdpBridge&) = delete;
  UdpBridge& operator=(const UdpBridge&) = delete;

  // The UDP side of the node address, on `executor` (the UDP service's): the
  // socket other nodes send relayed datagrams to, bound on the node port, and
  // the announcement of the members placed here.
  Result<UdpNodeSide, std::string> open(asio::any_io_executor executor);
  // A node port the system chose (port 0, which only tests give): its UDP side
  // is bound now and held for open(), so the port is one free for both. False
  // when that side is taken.
  bool hold_chosen_port();
  // Where members announced by other nodes, and their node sockets, go (the
  // UDP service's sink); it is told the node sockets heard of so far at once.
  void set_members(RemoteMemberSink sink);
  // zv.udp: a member placed on another node.
  void on_member(const NatsMessage& m);
  // A node's heartbeat gave a node address not heard before.
  void node_seen(const asio::ip::tcp::endpoint& at);
  // The node leaves: nothing more reaches the UDP service.
  void stop();

  // The UDP socket of a node address.
  static std::optional<SocketAddress> udp_of(const asio::ip::tcp::endpoint& at);

  // For tests: the members announced by other nodes that went on to the UDP
  // service (which takes each before a datagram that arrives later), and the
  // announcements refused as not from a live node at its own address.
  std::size_t members_heard() const { return members_heard_.load(); }
  std::size_t members_refused() const { return members_refused_.load(); }

 private:
  // `member` of `token` was newly placed here: every other node learns it.
  void announce(const SessionToken& token, const SocketAddress& member);

  ClusterNode& node_;
  std::optional<node_message::NodeAddress> address_;  // of the UDP node socket, once open
  int held_ = -1;  // the bound descriptor (see hold_chosen_port), until open() takes it
  std::mutex mutex_;
  RemoteMemberSink members_;
  std::atomic<std::size_t> members_heard_{0};
  std::atomic<std::size_t> members_refused_{0};
};

}  // namespace zantvelk::cluster
