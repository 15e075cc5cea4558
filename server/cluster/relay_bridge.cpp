/*
 * Opens the node's TCP listener, answers look-ups of a token on the bus with that listener's
 * address, and carries a join to whichever node answered. bind() has to succeed first: it fills
 * the address that the handler in advertise() sends and the listener that take_listener() hands
 * out. join_elsewhere() is the other half of the same exchange, and both build the subject from
 * the token's hash, so the two must change together. A failed look-up, connection or read ends
 * there as NoRequester.
 */
#include "server/cluster/relay_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/token_hash.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/net/framing.hpp"

namespace zantvelk::cluster {

// Each step runs only if the one before left `ec` clear, so the message carries the first failure.
// The acceptor stays local until it listens: a failed call leaves both members as they were.
Result<void, std::string> RelayBridge::bind() {
  const auto& s = node_.settings();
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(node_.first_worker());
  const asio::ip::tcp::endpoint ep(s.node_ip, s.node_port);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return "failed to bind node address " + s.node_addr + ": " + ec.message();
  // The port is read back from the socket: with node_port 0 this is the one the system picked.
  address_ = node_message::NodeAddress{s.node_ip.to_string(), acceptor.local_endpoint(ec).port()};
  listener_.emplace(std::move(acceptor));
  return {};
}

// Needs a listener from bind() that was not taken yet. address_ stays, so look-ups are still
// answered afterwards.
asio::ip::tcp::acceptor RelayBridge::take_listener() {
  asio::ip::tcp::acceptor taken = std::move(*listener_);
  listener_.reset();
  return taken;
}

std::unique_ptr<NatsSubscription> RelayBridge::advertise(const SessionToken& token) {
  if (!node_.link_usable()) return nullptr;
  std::weak_ptr<ClusterNode> weak = node_.weak_from_this();
  const std::string subject = "zv.relay." + node_message::token_hex(token_hash(token));
  // The weak pointer keeps a subscription from holding the node alive.
  auto sub = node_.link()->subscribe(subject, node_.first_worker(), [weak](NatsMessage m) {
    auto self = weak.lock();
    if (!self || m.reply.empty() || !self->link()) return;
    const Bytes where = node_message::encode_node_address(self->relays().address_);
    self->link()->publish(m.reply, where);
  });
  if (!sub) return nullptr;
  return std::move(*sub);
}

asio::awaitable<RequesterFound> RelayBridge::join_elsewhere(const msg::RelayJoin& join,
                                                            asio::any_io_executor executor) {
  // Keeps the node, and this bridge with it, alive across the suspensions below.
  auto self = node_.shared_from_this();
  if (!node_.link()) co_return NoRequester{};
  const std::string subject = "zv.relay." + node_message::token_hex(token_hash(join.token));
  const Bytes nothing;
  auto located = co_await node_.link()->request(subject, nothing, node_.settings().timings.locate);
  auto* reply = std::get_if<Bytes>(&located);
  if (!reply) co_return NoRequester{};
  const auto where = node_message::decode_node_address(*reply);
  if (!where) co_return NoRequester{};
  boost::system::error_code bad;
  const auto ip = asio::ip::make_address(where->ip, bad);
  // Only a live node's own address: an answer from anyone else on the bus
  // leads nowhere.
  if (bad || !node_.live_node_address(ip, where->port)) co_return NoRequester{};

  asio::ip::tcp::socket socket(executor);
  // From this node's own address: the far node takes node connections only
  // from the addresses of live nodes.
  boost::system::error_code bind_ec;
  // Port 0 leaves the source port to the system; only the IP has to match.
  const asio::ip::tcp::endpoint from(node_.settings().node_ip, 0);
  socket.open(from.protocol(), bind_ec);
  if (!bind_ec) socket.bind(from, bind_ec);
  if (bind_ec) co_return NoRequester{};
  const asio::ip::tcp::endpoint far_end(ip, where->port);
  auto [connect_ec] = co_await socket.async_connect(far_end, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return NoRequester{};
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  ClientStream link(std::move(socket));

  // The far node runs the join against its waiting requester and answers as it
  // would answer a joiner of its own. The relay key was checked here, where
  // the Velk presented it; it never goes to another node.
  const Packet forwarded{msg::RelayJoin{join.token, ""}};
  auto sent = co_await write_packet(link, forwarded);
  if (!sent.has_value()) co_return NoRequester{};
  FrameReader reader(&node_.state().frame_budget);
  auto answer = co_await read_packet(link, reader, node_.state().timeouts.first_message);
  auto* packet = std::get_if<Packet>(&answer);
  // Only an explicit refusal keeps its text for the joiner.
  if (packet && std::holds_alternative<msg::ServerError>(*packet)) {
    co_return RefusedElsewhere{std::get<msg::ServerError>(*packet).text};
  }
  if (!packet || !std::holds_alternative<msg::RelayReady>(*packet)) co_return NoRequester{};
  co_return RequesterElsewhere{std::move(link)};
}

}  // namespace zantvelk::cluster
