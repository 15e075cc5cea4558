// Connection brokering, then the requester's side of a fallback relay.

#include <boost/asio/use_awaitable.hpp>

#include "server/net/framing.hpp"
#include "server/relay/relay_copy.hpp"
#include "server/roads/session_roads.hpp"
#include "server/state/session_token.hpp"

namespace zantvelk {

namespace {

// Whatever way the brokering leaves, its token is no longer waiting for an answer.
// The wait for the target's answer settles it: taken by the report, or removed here.
struct PendingAnswerCleanup {
  ServerState& state;
  const SessionToken& token;
  bool pending = true;
  void remove_now() {
    if (pending) state.remove_pending_answer(token);
    pending = false;
  }
  void taken() { pending = false; }
  ~PendingAnswerCleanup() { remove_now(); }
};

// The requester asked for a relay of the connection it brokered.
asio::awaitable<void> requester_road(ClientStream& stream, FrameReader& reader, ServerState& state,
                                     const SessionToken& token, const OutboundSender& target) {
  auto next = co_await read_packet(stream, reader, state.timeouts.fallback_request);
  auto* packet = std::get_if<Packet>(&next);
  auto* request = packet ? std::get_if<msg::FallbackRelayRequest>(packet) : nullptr;
  if (!request) co_return;  // late, malformed or another message: close without a reply
  if (request->token != token) {
    co_return co_await refuse(stream, "invalid fallback relay session token");
  }

  HandOverReceiver<ClientStream> joined(stream.get_executor());
  state.put_pending_relay(token, joined.make_sender());
  Packet invite{msg::RelayInvite{token, 0}};
  if (!co_await target.send(std::move(invite))) {
    state.remove_pending_relay(token);
    co_return co_await refuse(stream, "target peer unreachable");
  }

  auto outcome = co_await joined.receive(MonoClock::now() + state.timeouts.relay_handover);
  auto* joiner = std::get_if<ClientStream>(&outcome);
  if (!joiner) {
    state.remove_pending_relay(token);
    co_return co_await refuse(stream, "relay handshake timed out");
  }
  const Packet ready_message{msg::RelayReady{}};
  auto ready = co_await write_packet(stream, ready_message);
  if (!ready.has_value()) co_return;  // both connections close with this session
  co_await relay_streams(stream, *joiner);
}

}  // namespace

asio::awaitable<void> brokering_road(ClientStream& stream, FrameReader& reader, ServerState& state,
                                     const msg::ConnectRequest& request) {
  if (!state.relay_key_accepted(request.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");
  }
  const SessionToken token = draw_session_token();
  HandOverReceiver<CandidateTexts> answer(stream.get_executor());
  auto target = state.begin_brokering(request.target_id, token, answer.make_sender(), MonoClock::now());
  if (!target) co_return co_await refuse(stream, "target Velk ID is offline");
  PendingAnswerCleanup cleanup{state, token};

  Packet incoming{msg::IncomingConnection{token, 0}};
  if (!co_await target->send(std::move(incoming))) {
    cleanup.remove_now();
    co_return co_await refuse(stream, "target peer unreachable");
  }
  const Packet accepted_message{msg::ConnectAccepted{token}};
  auto accepted = co_await write_packet(stream, accepted_message);
  if (!accepted.has_value()) co_return;

  // The requester's own report; anything else is consumed and dropped.
  auto report = co_await read_packet(stream, reader, state.timeouts.requester_report);
  if (auto* packet = std::get_if<Packet>(&report)) {
    if (auto* r = std::get_if<msg::CandidateReport>(packet)) {
      // A closed target queue drops it; the brokering goes on.
      Packet forward{msg::PeerCandidates{token, std::move(r->candidate_a), std::move(r->candidate_b)}};
      co_await target->send(std::move(forward));
    }
  }

  msg::PeerCandidates reply{token, {}, {}};
  auto texts = co_await answer.receive(MonoClock::now() + state.timeouts.target_answer);
  if (auto* t = std::get_if<CandidateTexts>(&texts)) {
    reply.candidate_a = std::move(t->candidate_a);
    reply.candidate_b = std::move(t->candidate_b);
    cleanup.taken();
  } else {
    cleanup.remove_now();
  }
  const Packet reply_message{std::move(reply)};
  auto written = co_await write_packet(stream, reply_message);
  if (!written.has_value()) co_return;

  co_await requester_road(stream, reader, state, token, *target);
}

asio::awaitable<void> joiner_road(ClientStream& stream, ServerState& state, const msg::RelayJoin& join) {
  if (!state.relay_key_accepted(join.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");  // the entry stays
  }
  auto requester = state.take_pending_relay(join.token);
  if (!requester) co_return co_await refuse(stream, "invalid or expired relay token");
  const Packet ready_message{msg::RelayReady{}};
  auto ready = co_await write_packet(stream, ready_message);
  if (!ready.has_value()) co_return;  // dropping the sender ends the requester's wait
  // From here the connection belongs to the requester's session; if that one has
  // stopped waiting, the connection is closed with the hand-over.
  requester->send(std::move(stream));
}

asio::awaitable<void> wake_road(ClientStream& stream, ServerState& state, const msg::WakeRequest& request) {
  if (!state.relay_key_accepted(request.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");
  }
  auto id = std::to_string(request.helper_id);
  msg::WakeResult result{false, "Helper Velk " + id + " is offline"};
  if (auto helper = state.queue_for(request.helper_id)) {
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
