// Registration with identity proof, then the registered loop that keeps an online
// Velk reachable.

#include <random>

#include <boost/asio/as_tuple.hpp>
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

// The Velk's side of one wait: the socket's readiness, whose completion, ready
// or cancelled, cancels the queue timer's wait, so that one suspension on the
// timer serves the stream, the deadline and a sender's wake-up together. The
// loop keeps no read suspended while it waits: a readiness wait holds no
// buffer and no composed operation, only a small reactor record, which keeps
// the frame and the memory of an idle Velk small.
struct ReadinessWait {
  asio::steady_timer& timer;
  bool pending = false;
  bool ready = false;

  void start(ClientStream& stream, IoAttempt::Wait how) {
    pending = true;
    ready = false;
    const auto type = how == IoAttempt::Wait::write ? ClientStream::TcpSocket::wait_write
                                                    : ClientStream::TcpSocket::wait_read;
    stream.tcp().async_wait(type, [this](error_code ec) {
      pending = false;
      ready = !ec;
      timer.cancel();
    });
  }
};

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

asio::awaitable<bool> write_ack(ClientStream& stream) {
  const Packet ack{msg::RegisterAck{true}};
  auto written = co_await write_packet(stream, ack);
  co_return written.has_value();
}

}  // namespace

// After the RegisterAck the road waits, each iteration, for the first of: a
// queued message for this Velk, or a complete message from it within a fresh
// idle window. A partly read frame stays in `reader` when the queue ends an
// iteration, but it must be complete within one idle window from its first
// byte, however many queued messages come meanwhile: otherwise a trickle of
// wake-ups would let it pin its body for ever.
//
// The Velk's bytes are taken with non-blocking reads (a TLS session's buffered
// input first of all); only when the stream has nothing does the loop wait,
// for readiness rather than with a read in flight. One timer serves the window
// and the queue: it expires at the deadline, a sender's wake-up cancels its
// wait, and so does the socket's readiness. A wake-up is lost when no wait is
// pending (during a write), so the queue is looked at before every wait, with
// nothing that suspends in between; the coin of each iteration only decides
// which of two ready sources goes first. When the Velk goes first while a
// message is queued, it gets only what its stream can deliver at once: a ready
// queue never waits on a read, which on TLS may need bytes that are not coming.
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
    // The cluster could not decide in time: no answer at all, so that the
    // Velk registers again (an acknowledgement here could hold an ID the
    // cluster gives to another key).
    if (!claim && claim.error() == cluster::ClaimRefusal::Unavailable) co_return;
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

  // The registered loop, in this frame rather than one of its own: it lasts as
  // long as the Velk is online, and a second frame would cost every idle Velk
  // its header and promise.
  using Clock = asio::steady_timer::clock_type;
  const auto idle = state.timeouts.registered_idle;
  auto& timer = queue.ready_timer();
  ReadinessWait readiness{timer};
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
        if (written == Queued::Failed) co_return record.ended(road_events::Ending::write_failed);
        break;
      }
      read_first = false;
      if (reader.done()) {
        if (co_await handle_from_velk(stream, state, reader) == Step::End) {
          co_return record.ended(road_events::Ending::closed);
        }
        break;
      }
      // What the stream delivers at once.
      const auto buffer = missing_buffer(reader);
      const bool had_bytes = reader.holds_bytes();
      const IoAttempt got = stream.try_read(buffer.data(), buffer.size());
      if (!got.must_wait()) {
        // The stream failed or ended.
        if (got.ec || got.bytes == 0) co_return record.ended(road_events::Ending::closed);
        if (!had_bytes) frame_started = Clock::now();
        reader.advance(got.bytes);
        if (reader.done()) {
          if (co_await handle_from_velk(stream, state, reader) == Step::End) {
            co_return record.ended(road_events::Ending::closed);
          }
          break;
        }
        // The frame took too long.
        if (Clock::now() >= deadline) co_return record.ended(road_events::Ending::timed_out);
        continue;  // the queue, then the rest of the frame
      }
      if (queued) continue;  // the Velk had its turn: the queue goes next
      // Nothing from either: wait for the stream, the deadline or a wake-up.
      // Once every sender is gone the queue stays quiet and this waits on the Velk.
      timer.expires_at(deadline);
      readiness.start(stream, got.wait);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (readiness.pending) {
        // The deadline or a wake-up came first: the readiness wait ends before
        // the loop goes on, since its completion refers to this frame.
        stream.tcp().cancel();
        timer.expires_at(Clock::time_point::max());
        while (readiness.pending) co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (!readiness.ready && Clock::now() >= deadline) {
        co_return record.ended(road_events::Ending::timed_out);  // idle, or the frame took too long
      }
      // Readable, or a wake-up: look at the queue again.
    }
  }
}

}  // namespace zantvelk
