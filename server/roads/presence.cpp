// Presence query: which of the listed Velk IDs are online now.

#include "server/cluster/cluster_node.hpp"
#include "server/net/framing.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> presence_road(ClientStream& stream, ServerState& state,
                                    const msg::PresenceQuery& query) {
  std::vector<VelkId> online;
  if (state.cluster) {
    online = co_await state.cluster->online_subset(query.velk_ids);
  } else {
    online = state.online_subset(query.velk_ids);
  }
  const Packet reply{msg::PresenceReply{std::move(online)}};
  co_await write_packet(stream, reply);
}

}  // namespace zantvelk
