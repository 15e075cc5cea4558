#pragma once
// Relays whose two Velks talk to different nodes. The requester's node waits
// for its joiner as a single server would and answers, while it waits, the
// look-up of its token on the bus with its node address. A RelayJoin that lands
// on another node finds it so, and that node opens a link to it (TCP on the
// node address), sends the join there and, once it is answered with RelayReady,
// relays between its Velk and the link. The far end of the link is a session
// of the node listener, which the runtime serves like the Velk port (roads:
// run_link_session), taking connections only from live nodes' addresses.
// The bus carries the token's hash only, and the link never the relay key: it
// was checked where the Velk presented it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/node_bus.hpp"
#include "proto/packet.hpp"
#include "server/cluster/nats_link.hpp"
#include "server/roads/velk_directory.hpp"

namespace zantvelk::cluster {

class ClusterNode;

class RelayBridge {
 public:
  explicit RelayBridge(ClusterNode& node) : node_(node) {}
  RelayBridge(const RelayBridge&) = delete;
  RelayBridge& operator=(const RelayBridge&) = delete;

  // Binds and listens on the node address; the whole error line when it cannot.
  Result<void, std::string> bind();
  std::uint16_t node_port() const { return address_.port; }
  // The node address, as heartbeats and look-ups give it.
  const node_message::NodeAddress& address() const { return address_; }
  // The listening socket, for the runtime's accept loop (once; closed afterwards).
  asio::ip::tcp::acceptor take_listener();

  // While the result lives, a joiner landing on another node finds this one.
  std::unique_ptr<NatsSubscription> advertise(const SessionToken& token);
  // A RelayJoin whose requester may wait on another node: a link to that node
  // (on `executor`) once it has answered the forwarded join with RelayReady,
  // its refusal, or nothing.
  asio::awaitable<RequesterFound> join_elsewhere(const msg::RelayJoin& join, asio::any_io_executor executor);

 private:
  ClusterNode& node_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  node_message::NodeAddress address_;  // what a look-up is answered with
};

}  // namespace zantvelk::cluster
