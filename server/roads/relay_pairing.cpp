// Relay pairing: the requester of a brokered connection asks for a relay and
// waits for the target's second connection, which joins by the session token.

#include "proto/refusals.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/net/framing.hpp"
#include "server/ops/road_events.hpp"
#include "server/relay/relay_copy.hpp"
#include "server/relay/relay_workers.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> requester_relay_road(ClientStream& stream, FrameReader& reader, ServerState& state,
                                           const SessionToken& token, const cluster::VelkRoute& target) {
  auto next = co_await read_packet(stream, reader, state.timeouts.fallback_request);
  auto* packet = std::get_if<Packet>(&next);
  auto* request = packet ? std::get_if<msg::FallbackRelayRequest>(packet) : nullptr;
  if (!request) co_return;  // late, malformed or another message: close without a reply
  if (request->token != token) {
    co_return co_await refuse(stream, refusal::INVALID_FALLBACK_TOKEN);
  }

  HandOverReceiver<ClientStream> joined(stream.get_executor());
  state.put_pending_relay(token, joined.make_sender());
  // A joiner that lands on another node of the cluster finds this one by the token.
  auto advertised = state.cluster ? state.cluster->advertise_relay(token) : nullptr;
  Packet invite{msg::RelayInvite{token, 0}};
  if (!co_await target.send(std::move(invite))) {
    state.remove_pending_relay(token);
    co_return co_await refuse(stream, refusal::TARGET_UNREACHABLE);
  }

  auto outcome = co_await joined.receive(MonoClock::now() + state.timeouts.relay_handover);
  auto* joiner = std::get_if<ClientStream>(&outcome);
  if (!joiner) {
    state.remove_pending_relay(token);
    co_return co_await refuse(stream, refusal::RELAY_HANDSHAKE_TIMED_OUT);
  }
  const Packet ready_message{msg::RelayReady{}};
  auto ready = co_await write_packet(stream, ready_message);
  if (!ready.has_value()) co_return;  // both connections close with this session
  // Before the streams move: a graceful stop leaves the requester alone from here.
  road_events::Relay record(stream, *joiner, token);
  RelayOptions options;
  // A joiner bridged from another node: a failure here reaches that node as a reset.
  options.reset_joiner_on_error = state.cluster && state.cluster->is_node_link(*joiner);
  // The joiner arrived on a worker of its own; both connections are served
  // from here by the worker with the fewest relays.
  record.ended(co_await relay_on_lightest_worker(state.relay_workers.get(), stream, *joiner, options));
}

asio::awaitable<void> joiner_road(ClientStream& stream, ServerState& state, const msg::RelayJoin& join) {
  auto requester = state.take_pending_relay(join.token);
  if (!requester && state.cluster) co_return co_await state.cluster->join_elsewhere(stream, join);
  if (!requester) co_return co_await refuse(stream, refusal::INVALID_RELAY_TOKEN);
  const Packet ready_message{msg::RelayReady{}};
  auto ready = co_await write_packet(stream, ready_message);
  if (!ready.has_value()) co_return;  // dropping the sender ends the requester's wait
  // From here the connection belongs to the requester's session; if that one has
  // stopped waiting, the connection is closed with the hand-over.
  requester->send(std::move(stream));
}

}  // namespace zantvelk
