// Registration with identity proof, then the registered loop that keeps an online
// Velk reachable.

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/refusals.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/net/framing.hpp"
#include "server/ops/road_events.hpp"
#include "server/roads/registration_proof.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

namespace {

using asio::deferred;
using asio::experimental::make_parallel_group;
using asio::experimental::wait_for_one;

// Which source an iteration tries first; fairness only, so a cheap generator will do.
bool queue_first() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return (gen() & 1) != 0;
}

// Gives the registry entry back on every way out once the registration succeeded.
struct Unregister {
  ServerState& state;
  VelkId id;
  std::uint64_t generation;
  ~Unregister() { state.unregister(id, generation); }
};

// Gives the cluster-wide claim back on every way out once it was made.
struct ClusterClaim {
  cluster::ClusterNode& node;
  VelkId id;
  cluster::ClusterNode::Claim claim;
  bool undone = false;
  ClusterClaim(cluster::ClusterNode& n, VelkId i, cluster::ClusterNode::Claim c) : node(n), id(i), claim(std::move(c)) {}
  ~ClusterClaim() {
    if (!undone) node.release(id, claim.session);
  }
  void undo() {
    node.undo(id, claim);
    undone = true;
  }
  ClusterClaim(const ClusterClaim&) = delete;
  ClusterClaim& operator=(const ClusterClaim&) = delete;
};

enum class Step { Continue, End };

// One message from the Velk on its registered connection.
asio::awaitable<Step> handle_from_velk(ClientStream& stream, ServerState& state, FrameReader& reader) {
  auto outcome = take_frame(reader);
  auto* packet = std::get_if<Packet>(&outcome);
  if (!packet) co_return Step::End;  // read or decode failure
  if (std::holds_alternative<msg::KeepAlive>(*packet)) {
    const Packet answer{msg::KeepAlive{}};
    auto written = co_await write_packet(stream, answer, state.timeouts.registered_idle);
    co_return written.has_value() ? Step::Continue : Step::End;
  }
  if (auto* report = std::get_if<msg::CandidateReport>(packet)) {
    if (auto answer = state.take_pending_answer(report->token)) {
      // The brokering session may have stopped waiting; then the texts are dropped.
      answer->send(CandidateTexts{std::move(report->candidate_a), std::move(report->candidate_b)});
    } else if (state.cluster) {
      // Its requester may wait on another node.
      state.cluster->forward_answer(report->token,
                                    CandidateTexts{std::move(report->candidate_a), std::move(report->candidate_b)});
    }
  }
  // Anything else, a second Register included, is ignored.
  co_return Step::Continue;
}

enum class Queued { Nothing, Written, Failed };

// Writes the oldest queued message, if there is one. The message lives in this
// short frame, not in the loop's, which lasts as long as the Velk is online.
// Completes without suspending when nothing is queued.
asio::awaitable<Queued> write_next_queued(ClientStream& stream, ServerState& state, OutboundReceiver& queue) {
  auto queued = queue.try_receive();
  if (!queued) co_return Queued::Nothing;
  auto written = co_await write_packet(stream, *queued, state.timeouts.registered_idle);
  co_return written.has_value() ? Queued::Written : Queued::Failed;
}

// Waits, each iteration, for the first of: a queued message for this Velk, or a
// complete message from it within a fresh idle window. A partly read frame stays
// in `reader` when the queue ends an iteration, but it must be complete within
// one idle window from its first byte, however many queued messages come
// meanwhile: otherwise a trickle of wake-ups would let it pin its body for ever.
//
// One timer serves both the window and the queue: it expires at the deadline,
// and a sender's wake-up cancels its wait. A wake-up is lost when no wait is
// pending (during a write), so the queue is looked at before every wait, with
// nothing that suspends in between; the coin of each iteration only decides
// which of two ready sources goes first. When the Velk goes first while a
// message is queued, it gets only what its stream can deliver at once (the
// timer is set to expire immediately): a ready queue never waits on a read,
// which on TLS may need bytes that are not coming.
asio::awaitable<road_events::Ending> registered_loop(ClientStream& stream, FrameReader& reader, ServerState& state,
                                      OutboundReceiver& queue) {
  using Clock = asio::steady_timer::clock_type;
  const auto idle = state.timeouts.registered_idle;
  auto& timer = queue.ready_timer();
  Clock::time_point frame_started{};  // first byte of the frame in `reader`
  for (;;) {
    const auto window_end = Clock::now() + idle;
    bool read_first = !queue_first();
    for (;;) {
      auto deadline = window_end;
      if (reader.holds_bytes()) deadline = std::min(deadline, frame_started + idle);
      const bool queued = queue.has_queued();
      if (queued && !read_first) {
        auto written = co_await write_next_queued(stream, state, queue);
        if (written == Queued::Failed) co_return road_events::Ending::write_failed;
        break;
      }
      read_first = false;
      const auto buffer = missing_buffer(reader);
      if (reader.done()) {
        if (co_await handle_from_velk(stream, state, reader) == Step::End) co_return road_events::Ending::closed;
        break;
      }
      // Once every sender is gone the queue stays quiet and this waits on the Velk.
      timer.expires_at(queued ? Clock::now() : deadline);
      const bool had_bytes = reader.holds_bytes();
      auto [order, read_ec, n, timer_ec] =
          co_await make_parallel_group(stream.async_read_some(buffer, deferred), timer.async_wait(deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      if (!had_bytes && n > 0) frame_started = Clock::now();
      reader.advance(n);  // keep bytes whichever source won
      if (reader.done()) {
        if (co_await handle_from_velk(stream, state, reader) == Step::End) co_return road_events::Ending::closed;
        break;
      }
      if (order[0] == 0 && read_ec) co_return road_events::Ending::closed;  // the Velk's stream failed or ended
      if (Clock::now() >= deadline) co_return road_events::Ending::timed_out;  // idle, or the frame took too long
      // A wake-up, or the Velk's turn is over: look at the queue again.
    }
  }
}

asio::awaitable<bool> write_ack(ClientStream& stream) {
  const Packet ack{msg::RegisterAck{true}};
  auto written = co_await write_packet(stream, ack);
  co_return written.has_value();
}

// The checks of a Register after the relay access key, in order; the refusal
// text, or nothing when it passes.
std::optional<std::string_view> registration_refusal(ServerState& state, const msg::Register& request) {
  auto window = static_cast<std::uint64_t>(state.timeouts.registration_window.count());
  const std::uint64_t wall_now = wall_clock_seconds();
  if (!timestamp_fresh(request.timestamp, wall_now, window)) {
    return refusal::TIMESTAMP_REQUIRED;
  }
  if (!verify_registration_proof(request.velk_id, request.public_key, request.timestamp,
                                 request.signature)
           .has_value()) {
    return refusal::INVALID_OWNERSHIP_SIGNATURE;
  }
  // Only after the proof: a timestamp is spent only by the holder of the key.
  // A timestamp not newer than one already accepted for this ID is a copy of an
  // earlier registration (or the same second again), and is not fresh.
  if (!state.registration_replay.accept(request.velk_id, request.timestamp, wall_now, MonoClock::now())) {
    return refusal::TIMESTAMP_REQUIRED;
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> registration_road(ClientStream& stream, FrameReader& reader,
                                        ServerState& state, std::unique_ptr<Packet> message) {
  const auto& request = std::get<msg::Register>(*message);
  if (auto refused = registration_refusal(state, request)) {
    co_return co_await refuse(stream, *refused);
  }
  OutboundReceiver queue(stream.get_executor());
  const VelkId id = request.velk_id;
  // In a cluster the ID is claimed cluster-wide first: the conflict and replay
  // rules then hold whichever node the Velk's earlier sessions talked to.
  std::optional<ClusterClaim> claimed;
  if (state.cluster) {
    auto claim = co_await state.cluster->claim(id, request.public_key, request.timestamp);
    if (!claim) {
      co_return co_await refuse(stream, claim.error() == cluster::ClaimRefusal::Conflict
                                            ? refusal::ID_HELD_BY_OTHER_KEY
                                            : refusal::TIMESTAMP_REQUIRED);
    }
    claimed.emplace(*state.cluster, id, std::move(*claim));
  }
  auto outcome = state.register_velk(id, request.public_key, queue.make_sender());
  message.reset();  // nothing of the Register is needed from here on
  auto* registered = std::get_if<Registered>(&outcome);
  if (!registered) {
    if (claimed) claimed->undo();
    co_return co_await refuse(stream, refusal::ID_HELD_BY_OTHER_KEY);
  }
  // Declared after the queue: the entry goes before the queue's receiver does.
  Unregister unregister{state, id, registered->generation};

  if (!co_await write_ack(stream)) co_return;
  road_events::Registration record(stream, id, registered->generation);
  record.ended(co_await registered_loop(stream, reader, state, queue));
}

}  // namespace zantvelk
