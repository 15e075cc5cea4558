#pragma once
// The UDP rendezvous service: one task that owns the server's UDP socket,
// receives every datagram, lets UdpRendezvous decide, and sends the answer or
// the forwarded payload back out through the same socket.

#include <cstddef>
#include <functional>
#include <optional>

#include <boost/asio/ip/udp.hpp>

#include "proto/datagram.hpp"
#include "server/net/task_group.hpp"
#include "server/state/udp_relay_grants.hpp"
#include "server/udp/udp_observer.hpp"

namespace zantvelk {

// Kernel buffer sizes asked for on the UDP socket: room for bursts of a few
// thousand datagrams while the service is busy with a batch.
inline constexpr int UDP_SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

// Asks for UDP_SOCKET_BUFFER_BYTES of receive and send buffer. Best effort: the
// system may cap or refuse it, and that is not an error.
void tune_udp_socket(boost::asio::ip::udp::socket& socket);

// The side of a cluster node: a UDP socket bound on the node address, over
// which datagrams of sessions whose members talk to different nodes cross, and
// what to call when a member is newly placed here (the node tells the others).
struct UdpNodeSide {
  boost::asio::ip::udp::socket socket;
  std::function<void(const SessionToken&, const SocketAddress& member)> announce;
};

// What the cluster tells the service, from any thread (each posts into it):
// another node, at `node`, has placed `member` in a session; and the node
// sockets of the live nodes, which are never members of any session.
struct RemoteMemberSink {
  std::function<void(const SessionToken&, const SocketAddress& node, const SocketAddress& member)> member;
  std::function<void(const SocketAddress& node)> node;
  explicit operator bool() const { return static_cast<bool>(member); }
};

// Starts the service as tasks of `tasks` and returns at once; the group's
// executor runs them one at a time (the socket's single-threaded context, or a
// strand of its). It runs until the group is cancelled, which
// closes the socket (and the node socket) as its tasks end; it reports
// nothing, and discards every receive and send error. Datagrams are handled
// one by one in arrival order.
// With `node_side` the service also receives on the node socket: a datagram
// there counts only when it comes from the node that announced its token.
// The returned sink is empty without a node side. `observer` is told what
// became of every datagram; it must outlive the service.
RemoteMemberSink start_udp_service(boost::asio::ip::udp::socket socket, UdpRelayGrantsHandle grants, TaskGroup& tasks,
                                   std::optional<UdpNodeSide> node_side = std::nullopt,
                                   UdpObserver& observer = UdpObserver::none());

}  // namespace zantvelk
