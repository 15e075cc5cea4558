/*
 * Gives the node a UDP socket on its node address, under the port number node_port() reports, and
 * exchanges the members of tokens with other nodes over the bus. announce() publishes a member of
 * this node; on_member() checks what another node published and hands it to the sink from
 * set_members(), which also learns node addresses through node_seen(). open() must come before
 * announce(), which sends nothing until the address is set. The sink is copied under mutex_ and
 * called after the lock is gone, so its code may call back in here.
 */
#include "server/cluster/udp_bridge.hpp"

#include <unistd.h>

#include <cstring>
#include <utility>

#include "proto/token_hash.hpp"
#include "server/cluster/cluster_node.hpp"

namespace zantvelk::cluster {

namespace {

// Takes literal IPs only, with no name look-up; text that does not parse gives nothing.
std::optional<SocketAddress> udp_address(const node_message::NodeAddress& at) {
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(at.ip, ec);
  if (ec) return std::nullopt;
  const asio::ip::udp::endpoint ep(ip, at.port);
  return SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}

node_message::NodeAddress text_of(const SocketAddress& address) {
  sockaddr_storage raw{};
  const socklen_t len = address.to_sockaddr(raw);
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &raw, std::min<std::size_t>(len, sizeof(raw)));
  // The copied bytes carry the family, which decides how address() and port() read them; the
  // length has to be set to match.
  ep.resize(len);
  return {ep.address().to_string(), ep.port()};
}

}  // namespace

// A node uses one port number for both protocols: TCP port 7000 stands for UDP port 7000.
std::optional<SocketAddress> UdpBridge::udp_of(const asio::ip::tcp::endpoint& at) {
  const asio::ip::udp::endpoint ep(at.address(), at.port());
  return SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
}

UdpBridge::~UdpBridge() {
  if (held_ >= 0) ::close(held_);
}

// Reserves the UDP port before an executor exists for it. On failure a descriptor held earlier
// stays in place.
bool UdpBridge::hold_chosen_port() {
  const asio::ip::udp::endpoint ep(node_.settings().node_ip, node_.node_port());
  boost::system::error_code ec;
  asio::ip::udp::socket socket(node_.first_worker());
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return false;
  // Held as a descriptor: it belongs to no executor until open() gives it one.
  const int fd = socket.release(ec);
  if (ec) return false;
  if (held_ >= 0) ::close(held_);
  held_ = fd;
  return true;
}

Result<UdpNodeSide, std::string> UdpBridge::open(asio::any_io_executor executor) {
  const auto& s = node_.settings();
  const asio::ip::udp::endpoint ep(s.node_ip, node_.node_port());
  boost::system::error_code ec;
  asio::ip::udp::socket socket(executor);
  if (held_ >= 0) {
    // The socket owns the descriptor from here; held_ goes back to -1 so that the destructor does
    // not close it too.
    socket.assign(ep.protocol(), std::exchange(held_, -1), ec);
  } else {
    socket.open(ep.protocol(), ec);
    if (!ec) socket.bind(ep, ec);
  }
  if (ec) return "failed to bind UDP node address " + s.node_addr + ": " + ec.message();
  address_ = node_message::NodeAddress{s.node_ip.to_string(), node_.node_port()};
  std::weak_ptr<ClusterNode> weak = node_.weak_from_this();
  return UdpNodeSide{std::move(socket), [weak](const SessionToken& token, const SocketAddress& member) {
                       if (auto self = weak.lock()) self->udp().announce(token, member);
                     }};
}

// The sink is stored before the known nodes are listed, so node_seen() already reaches it
// meanwhile; it may be told of the same node twice.
void UdpBridge::set_members(RemoteMemberSink sink) {
  {
    std::lock_guard lock(mutex_);
    members_ = sink;
  }
  if (!sink.node) return;
  for (const auto& at : node_.node_addresses()) {
    if (auto udp = udp_of(at)) sink.node(*udp);
  }
}

void UdpBridge::node_seen(const asio::ip::tcp::endpoint& at) {
  RemoteMemberSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = members_;
  }
  if (!sink.node) return;
  if (auto udp = udp_of(at)) sink.node(*udp);
}

// A call that copied the sink earlier may still run it after this returns.
void UdpBridge::stop() {
  std::lock_guard lock(mutex_);
  members_ = {};
}

void UdpBridge::announce(const SessionToken& token, const SocketAddress& member) {
  if (!node_.link() || node_.stopped() || !address_) return;
  // The member's address goes along: it tells the other nodes which address
  // is a member already (a third is dropped everywhere), and a member that
  // moves to another node apart from a new one.
  const Bytes payload = node_message::encode_udp_member(token_hash(token), node_.name(), *address_, text_of(member));
  node_.link()->publish("zv.udp", payload);
}

void UdpBridge::on_member(const NatsMessage& m) {
  const auto announced = node_message::decode_udp_member(m.data);
  if (!announced || announced->node == node_.name()) return;  // malformed, or our own member
  const auto node = udp_address(announced->address);
  const auto member = udp_address(announced->member);
  if (!node || !member) return;
  // Only a live node announces members, from its own node address: anything
  // else on the bus leads nowhere.
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(announced->address.ip, ec);
  // Name, IP and port must all match one live node. Refusals are counted here; malformed messages
  // above are not.
  if (ec || !node_.live_node_named(announced->node, ip, announced->address.port)) {
    members_refused_.fetch_add(1);
    return;
  }
  RemoteMemberSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = members_;
  }
  if (!sink) return;
  sink.member(announced->token, *node, *member);
  members_heard_.fetch_add(1);
}

}  // namespace zantvelk::cluster
