// Wake-on-LAN through a helper Velk that is online on the sleeping machine's LAN.

#include "server/net/framing.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> wake_road(ClientStream& stream, const RoadContext& roads, const msg::WakeRequest& request) {
  auto id = std::to_string(request.helper_id);
  msg::WakeResult result{false, "Helper Velk " + id + " is offline"};
  const std::optional<VelkRoute> helper = co_await roads.directory->route(request.helper_id);
  if (helper) {
    Packet forward{msg::WakeForward{request.wake_text}};
    if (co_await helper->send(std::move(forward))) {
      result = {true, "Wake-on-LAN forwarded via helper Velk " + id};
    } else {
      result = {false, "Helper Velk " + id + " is unreachable"};
    }
  }
  const Packet result_message{std::move(result)};
  co_await write_packet(stream, result_message);
}

}  // namespace zantvelk
