// Wake-on-LAN through a helper Velk that is online on the sleeping machine's LAN.

#include "server/cluster/cluster_node.hpp"
#include "server/net/framing.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

// The answer is a WakeResult even on failure, not a refusal: the offline text stands unless a
// route to the helper is found, and the outcome of the send then replaces it.
asio::awaitable<void> wake_road(ClientStream& stream, ServerState& state, const msg::WakeRequest& request) {
  auto id = std::to_string(request.helper_id);
  msg::WakeResult result{false, "Helper Velk " + id + " is offline"};
  std::optional<cluster::VelkRoute> helper;
  if (state.cluster) {
    helper = co_await state.cluster->route(request.helper_id);
  } else if (auto local = state.queue_for(request.helper_id)) {
    helper.emplace(std::move(*local));
  }
  if (helper) {
    Packet forward{msg::WakeForward{request.wake_text}};
    if (co_await helper->send(std::move(forward))) {
      // True means only that the send to the helper succeeded; nothing here waits to learn whether
      // the machine woke.
      result = {true, "Wake-on-LAN forwarded via helper Velk " + id};
    } else {
      result = {false, "Helper Velk " + id + " is unreachable"};
    }
  }
  // Named for the same reason as the packet in refuse(): no temporary inside the co_await.
  const Packet result_message{std::move(result)};
  co_await write_packet(stream, result_message);
}

}  // namespace zantvelk
