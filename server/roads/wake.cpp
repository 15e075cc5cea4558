// Wake-on-LAN through a helper Velk that is online on the sleeping machine's LAN.

#include "server/net/framing.hpp"
#include "server/net/source_address.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> wake_road(ClientStream& stream, const RoadContext& roads, const msg::WakeRequest& request) {
  auto id = std::to_string(request.helper_id);
  msg::WakeResult result{false, "Helper Velk " + id + " is offline"};
  // Over its sender's or its helper's rate (a long text costs the helper's
  // bucket more), a wake is answered as one whose helper can take no message.
  const auto cost = RequestRate::wake_cost(request.wake_text.size());
  if (!roads.state->request_rate.admit(source_of(stream), request.helper_id, cost, MonoClock::now())) {
    roads.observer->rate_limited(stream, RateLimited::wake);
    roads.observer->wake_answered(WakeOutcome::rate_limited);
    const Packet unreachable{msg::WakeResult{false, "Helper Velk " + id + " is unreachable"}};
    co_await write_packet(stream, unreachable);
    co_return;
  }
  const std::optional<VelkRoute> helper = co_await roads.directory->route(request.helper_id);
  WakeOutcome outcome = WakeOutcome::helper_offline;
  if (helper) {
    Packet forward{msg::WakeForward{request.wake_text}};
    if (co_await helper->send(std::move(forward))) {
      result = {true, "Wake-on-LAN forwarded via helper Velk " + id};
      outcome = WakeOutcome::forwarded;
    } else {
      result = {false, "Helper Velk " + id + " is unreachable"};
      outcome = WakeOutcome::helper_unreachable;
    }
  }
  roads.observer->wake_answered(outcome);
  const Packet result_message{std::move(result)};
  co_await write_packet(stream, result_message);
}

}  // namespace zantvelk
