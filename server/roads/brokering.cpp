// Connection brokering: the target is told, and each side's candidate report
// is carried to the other; a fallback relay may follow (relay_pairing.cpp).

#include <boost/asio/use_awaitable.hpp>

#include "proto/refusals.hpp"
#include "server/net/framing.hpp"
#include "server/net/source_address.hpp"
#include "server/roads/session_roads.hpp"
#include "server/state/session_token.hpp"

namespace zantvelk {

namespace {

// Whatever way the brokering leaves, its token is no longer waiting for an answer.
// The wait for the target's answer settles it: taken by the report, or removed here.
struct PendingAnswerCleanup {
  VelkDirectory& directory;
  const SessionToken& token;
  bool pending = true;
  void remove_now() {
    if (pending) directory.end_brokering(token);
    pending = false;
  }
  void taken() { pending = false; }
  ~PendingAnswerCleanup() { remove_now(); }
};

}  // namespace

asio::awaitable<void> brokering_road(ClientStream& stream, FrameReader& reader, const RoadContext& roads,
                                     const msg::ConnectRequest& request) {
  const SessionToken token = draw_session_token();
  Brokering record(*roads.observer, stream, request.target_id, token);
  // Over its sender's or its target's rate, a request is answered as one whose
  // target can take no message: nothing is stored, granted or queued.
  if (!roads.state->request_rate.admit(source_of(stream), request.target_id, 1, MonoClock::now())) {
    roads.observer->rate_limited(stream, RateLimited::brokering);
    record.outcome(Brokering::target_unreachable);
    co_return co_await refuse(stream, roads, refusal::TARGET_UNREACHABLE, Refusal::Road::brokering, 0,
                              request.target_id);
  }
  HandOverReceiver<CandidateTexts> answer(stream.get_executor());
  // The target may be registered anywhere; the answer still comes here.
  HandOverSender<CandidateTexts> answer_sender = answer.make_sender();
  const MonoClock::time_point now = MonoClock::now();
  const std::optional<VelkRoute> target =
      co_await roads.directory->begin_brokering(request.target_id, token, std::move(answer_sender), now);
  if (!target) {
    record.outcome(Brokering::target_offline);
    co_return co_await refuse(stream, roads, refusal::TARGET_OFFLINE, Refusal::Road::brokering, 0,
                              request.target_id);
  }
  PendingAnswerCleanup cleanup{*roads.directory, token};

  Packet incoming{msg::IncomingConnection{token, 0}};
  if (!co_await target->send(std::move(incoming))) {
    cleanup.remove_now();
    record.outcome(Brokering::target_unreachable);
    co_return co_await refuse(stream, roads, refusal::TARGET_UNREACHABLE, Refusal::Road::brokering, 0,
                              request.target_id);
  }
  const Packet accepted_message{msg::ConnectAccepted{token}};
  auto accepted = co_await write_packet(stream, accepted_message);
  if (!accepted.has_value()) co_return;

  // The requester's own report; anything else is consumed and dropped.
  auto report = co_await read_packet(stream, reader, roads.state->timeouts.requester_report);
  if (auto* packet = std::get_if<Packet>(&report)) {
    if (auto* r = std::get_if<msg::CandidateReport>(packet)) {
      // A closed target queue drops it; the brokering goes on.
      Packet forward{msg::PeerCandidates{token, std::move(r->candidate_a), std::move(r->candidate_b)}};
      co_await target->send_without_answer(std::move(forward));
    }
  }

  msg::PeerCandidates reply{token, {}, {}};
  bool answered = false;
  const auto answer_deadline = MonoClock::now() + roads.state->timeouts.target_answer;
  auto texts = co_await answer.receive(answer_deadline);
  if (auto* t = std::get_if<CandidateTexts>(&texts)) {
    reply.candidate_a = std::move(t->candidate_a);
    reply.candidate_b = std::move(t->candidate_b);
    cleanup.taken();
    answered = true;
  } else {
    cleanup.remove_now();
  }
  const Packet reply_message{std::move(reply)};
  auto written = co_await write_packet(stream, reply_message);
  if (!written.has_value()) co_return;
  record.outcome(answered ? Brokering::answered : Brokering::unanswered);
  record.finish();  // the brokering is over; a relay, if one follows, has lines of its own

  co_await requester_relay_road(stream, reader, roads, token, *target, request.target_id);
}

}  // namespace zantvelk
