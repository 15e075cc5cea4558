// Relay pairing: the requester of a brokered connection asks for a relay and
// waits for the target's second connection, which joins by the session token.

#include "proto/refusals.hpp"
#include "server/net/framing.hpp"
#include "server/relay/relay_copy.hpp"
#include "server/relay/relay_workers.hpp"
#include "server/roads/session_roads.hpp"
#include "server/roads/session_roster.hpp"

namespace zantvelk {

asio::awaitable<void> requester_relay_road(ClientStream& stream, FrameReader& reader, const RoadContext& roads,
                                           const SessionToken& token, const VelkRoute& target, VelkId target_id) {
  auto next = co_await read_packet(stream, reader, roads.state->timeouts.fallback_request);
  auto* packet = std::get_if<Packet>(&next);
  auto* request = packet ? std::get_if<msg::FallbackRelayRequest>(packet) : nullptr;
  if (!request) co_return;  // late, malformed or another message: close without a reply
  if (request->token != token) {
    co_return co_await refuse(stream, roads, refusal::INVALID_FALLBACK_TOKEN, Refusal::Road::relay_request, 0,
                              target_id);
  }

  HandOverReceiver<RelayJoiner> joined(stream.get_executor());
  // A joiner that lands on another node of a cluster finds this one by the token.
  auto waiting = roads.directory->await_joiner(token, joined.make_sender());
  Packet invite{msg::RelayInvite{token, 0}};
  if (!co_await target.send(std::move(invite))) {
    waiting.reset();
    co_return co_await refuse(stream, roads, refusal::TARGET_UNREACHABLE, Refusal::Road::relay_request, 0,
                              target_id);
  }

  const auto handover_deadline = MonoClock::now() + roads.state->timeouts.relay_handover;
  auto outcome = co_await joined.receive(handover_deadline);
  auto* joiner = std::get_if<RelayJoiner>(&outcome);
  if (!joiner) {
    waiting.reset();
    co_return co_await refuse(stream, roads, refusal::RELAY_HANDSHAKE_TIMED_OUT, Refusal::Road::relay_request, 0,
                              target_id);
  }
  const Packet ready_message{msg::RelayReady{}};
  auto ready = co_await write_packet(stream, ready_message);
  if (!ready.has_value()) co_return;  // both connections close with this session
  SessionRoster::keep_through_stop(stream);  // a stop lets the relay run on
  Relay record(*roads.observer, stream, joiner->stream, token);
  RelayOptions options;
  // A joiner bridged from another node: a failure here reaches that node as a reset.
  options.reset_joiner_on_error = joiner->from_other_node;
  if (joiner->from_other_node) {
    options.pipe_size = LINK_RELAY_PIPE_SIZE;
    options.splice_size = LINK_RELAY_PIPE_SIZE;
  }
  options.meter = &record;  // bytes reach the operator's counters as they pass
  // The joiner arrived on a worker of its own: both connections are served
  // from here by the worker with the fewest relays.
  RelayWorkers* workers = roads.relay_workers.get();
  const RelayOutcome moved = co_await relay_on_lightest_worker(workers, stream, joiner->stream, options);
  record.ended(moved.up, moved.down, moved.error);
}

namespace {

// The requester of `token` if it waits on this node.
RequesterFound requester_here(ServerState& state, const SessionToken& token) {
  auto requester = state.take_pending_relay(token);
  if (!requester) return NoRequester{};
  return RequesterHere{std::move(*requester)};
}

}  // namespace

asio::awaitable<void> joiner_road(ClientStream& stream, const RoadContext& roads, const msg::RelayJoin& join,
                                  JoinFrom from) {
  // A join that came over a link was looked for everywhere by the node that
  // sent it: it is answered from here alone, and never passed on again.
  RequesterFound found = NoRequester{};
  if (from == JoinFrom::velk) {
    const asio::any_io_executor executor = stream.get_executor();
    found = co_await roads.directory->find_requester(join, executor);
  } else {
    found = requester_here(*roads.state, join.token);
  }
  if (auto* here = std::get_if<RequesterHere>(&found)) {
    const Packet ready_message{msg::RelayReady{}};
    auto ready = co_await write_packet(stream, ready_message);
    if (!ready.has_value()) co_return;  // dropping the sender ends the requester's wait
    // From here the connection belongs to the requester's session; if that one has
    // stopped waiting, the connection is closed with the hand-over.
    RelayJoiner joiner{std::move(stream), from == JoinFrom::other_node};
    here->requester.send(std::move(joiner));
    co_return;
  }
  if (auto* elsewhere = std::get_if<RequesterElsewhere>(&found)) {
    // The requester's node runs the relay against its waiting requester; the
    // link carries the joiner's bytes there and back.
    const Packet ready_message{msg::RelayReady{}};
    auto ready = co_await write_packet(stream, ready_message);
    if (!ready.has_value()) co_return;  // closing the link ends the far side's relay
    RelayOptions options;
    options.reset_joiner_on_error = true;  // the link carries a failure on as a reset
    options.pipe_size = LINK_RELAY_PIPE_SIZE;
    options.splice_size = LINK_RELAY_PIPE_SIZE;
    RelayWorkers* workers = roads.relay_workers.get();
    co_await relay_on_lightest_worker(workers, stream, elsewhere->link, options);
    co_return;
  }
  if (auto* refused = std::get_if<RefusedElsewhere>(&found)) {
    const std::string text = std::move(refused->text);
    co_return co_await refuse(stream, roads, text, Refusal::Road::relay_join);
  }
  co_return co_await refuse(stream, roads, refusal::INVALID_RELAY_TOKEN, Refusal::Road::relay_join);
}

}  // namespace zantvelk
