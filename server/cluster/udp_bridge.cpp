#include "server/cluster/udp_bridge.hpp"

#include "server/cluster/cluster_node.hpp"

namespace zantvelk::cluster {

Result<UdpNodeSide, std::string> UdpBridge::open(asio::any_io_executor executor) {
  const auto& s = node_.settings();
  const asio::ip::udp::endpoint ep(s.node_ip, node_.node_port());
  boost::system::error_code ec;
  asio::ip::udp::socket socket(executor);
  socket.open(ep.protocol(), ec);
  if (!ec) socket.bind(ep, ec);
  if (ec) return "failed to bind UDP node address " + s.node_addr + ": " + ec.message();
  address_ = node_message::NodeAddress{s.node_ip.to_string(), node_.node_port()};
  std::weak_ptr<ClusterNode> weak = node_.weak_from_this();
  return UdpNodeSide{std::move(socket), [weak](const SessionToken& token) {
                       if (auto self = weak.lock()) self->udp().announce(token);
                     }};
}

void UdpBridge::set_members(RemoteMemberSink sink) {
  std::lock_guard lock(mutex_);
  members_ = std::move(sink);
}

void UdpBridge::stop() {
  std::lock_guard lock(mutex_);
  members_ = nullptr;
}

void UdpBridge::announce(const SessionToken& token) {
  if (!node_.link() || node_.stopped() || !address_) return;
  const Bytes payload = node_message::encode_udp_member(token, node_.name(), *address_);
  node_.link()->publish("zv.udp", payload);
}

void UdpBridge::on_member(const NatsMessage& m) {
  const auto member = node_message::decode_udp_member(m.data);
  if (!member || member->node == node_.name()) return;  // malformed, or our own member
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(member->address.ip, ec);
  if (ec) return;
  const asio::ip::udp::endpoint ep(ip, member->address.port);
  const auto node = SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size()));
  if (!node) return;
  RemoteMemberSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = members_;
  }
  if (sink) sink(member->token, *node);
}

}  // namespace zantvelk::cluster
