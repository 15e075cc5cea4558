// Presence query: which of the listed Velk IDs are online now.

#include "server/net/framing.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> presence_road(ClientStream& stream, const RoadContext& roads,
                                    const msg::PresenceQuery& query) {
  std::vector<VelkId> online = co_await roads.directory->online_subset(query.velk_ids);
  roads.observer->presence_answered(query.velk_ids.size(), online.size());
  const Packet reply{msg::PresenceReply{std::move(online)}};
  co_await write_packet(stream, reply);
}

}  // namespace zantvelk
