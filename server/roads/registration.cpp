// Registration with identity proof, then the registered loop that keeps an online
// Velk reachable.

#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/refusals.hpp"
#include "proto/registration_proof.hpp"
#include "server/net/framing.hpp"
#include "server/roads/ready_or_woken.hpp"
#include "server/roads/session_roads.hpp"
#include "server/roads/session_roster.hpp"

namespace zantvelk {

namespace {

// Which source an iteration tries first; fairness only, so a cheap generator will do.
bool queue_first() {
  thread_local std::minstd_rand gen(std::random_device{}());
  return (gen() & 1) != 0;
}

// Gives the ID back on every way out once the claim succeeded.
struct Release {
  VelkDirectory& directory;
  const std::optional<IdHold>& hold;
  ~Release() {
    if (hold) directory.release(*hold);
  }
};

enum class Step { Continue, End };

// One message from the Velk on its registered connection.
asio::awaitable<Step> handle_from_velk(ClientStream& stream, const RoadContext& roads, FrameReader& reader) {
  auto outcome = take_frame(reader);
  auto* packet = std::get_if<Packet>(&outcome);
  if (!packet) co_return Step::End;  // read or decode failure
  if (std::holds_alternative<msg::KeepAlive>(*packet)) {
    const Packet answer{msg::KeepAlive{}};
    auto written = co_await write_packet(stream, answer, roads.state->timeouts.registered_idle);
    co_return written.has_value() ? Step::Continue : Step::End;
  }
  if (auto* report = std::get_if<msg::CandidateReport>(packet)) {
    // To the brokering that waits for it, wherever its requester is.
    roads.directory->hand_over_answer(report->token,
                                      CandidateTexts{std::move(report->candidate_a), std::move(report->candidate_b)});
  }
  // Anything else, a second Register included, is ignored.
  co_return Step::Continue;
}

enum class Queued { Nothing, Written, Failed };

// Writes the oldest queued message, if there is one. The message lives in this
// short frame, not in the loop's, which lasts as long as the Velk is online.
// Completes without suspending when nothing is queued.
asio::awaitable<Queued> write_next_queued(ClientStream& stream, const RoadContext& roads, OutboundReceiver& queue) {
  auto queued = queue.try_receive();
  if (!queued) co_return Queued::Nothing;
  auto written = co_await write_packet(stream, *queued, roads.state->timeouts.registered_idle);
  co_return written.has_value() ? Queued::Written : Queued::Failed;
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
  // A timestamp not newer than one already accepted for this ID and key is a
  // copy of an earlier registration (or the same second again), and is not
  // fresh. Only looked at here: it is spent once the registry takes the Velk.
  if (!state.registration_replay.fresh(request.velk_id, request.public_key, request.timestamp, wall_now,
                                       MonoClock::now())) {
    return refusal::TIMESTAMP_REQUIRED;
  }
  return std::nullopt;
}

asio::awaitable<bool> write_ack(ClientStream& stream) {
  const Packet ack{msg::RegisterAck{true}};
  auto written = co_await write_packet(stream, ack);
  co_return written.has_value();
}

// The checks, the claim of the ID, the refusals they may end in and the
// acknowledgement, in a short frame of their own: what they hold, the Register
// itself and the awaiters of their writes stay out of the registered loop's
// frame, which lasts as long as the Velk is online. True once the Velk was
// acknowledged. `claimed` is the ID held, set as soon as the claim succeeds and
// before the acknowledgement, so that the caller gives it back however this
// ends; it stays empty when the Velk was refused, or when the registry could
// not decide in time: then nothing is said at all, so that the Velk registers
// again (an acknowledgement here could hold an ID that the cluster gives to
// another key). `queue` is made here once the checks pass, in the caller's frame.
asio::awaitable<bool> claim_id(ClientStream& stream, const RoadContext& roads, std::unique_ptr<Packet> message,
                               std::optional<OutboundReceiver>& queue, std::optional<IdHold>& claimed) {
  const auto& request = std::get<msg::Register>(*message);
  if (auto refused = registration_refusal(*roads.state, request)) {
    co_await refuse(stream, roads, *refused, Refusal::Road::registration, request.velk_id);
    co_return false;
  }
  queue.emplace(stream.get_executor());
  // The conflict and replay rules hold wherever the Velk's earlier sessions were.
  OutboundSender sender = queue->make_sender();
  auto claim = co_await roads.directory->claim(request.velk_id, request.public_key, request.timestamp,
                                               std::move(sender));
  if (claim) {
    claimed = *claim;
    const bool acked = co_await write_ack(stream);
    co_return acked;
  }
  if (claim.error() == ClaimRefused::undecided) co_return false;
  const std::string_view text = claim.error() == ClaimRefused::id_held_by_other_key ? refusal::ID_HELD_BY_OTHER_KEY
                                                                                  : refusal::TIMESTAMP_REQUIRED;
  co_await refuse(stream, roads, text, Refusal::Road::registration, request.velk_id);
  co_return false;
}

// What the registered loop does next, decided without suspending: the loop
// awaits only what this names, and what it works out on the way lives on the
// stack rather than in the loop's frame, which lasts as long as the Velk is
// online (GCC gives every local of a coroutine a slot of its own in the frame,
// whatever its scope).
enum class Next { write_queued, handle_message, wait, closed, timed_out };

struct LoopState {
  using Clock = ReadyOrWoken::Clock;
  Clock::time_point window_end{};
  Clock::time_point frame_started{};  // first byte of the frame in `reader`
  Clock::time_point deadline{};       // of the wait, when next_step asks for one
  IoAttempt::Wait how = IoAttempt::Wait::none;
  bool new_window = true;
  bool read_first = false;
};

// The loop described at registration_road, up to the first thing that must be
// awaited.
Next next_step(LoopState& s, ClientStream& stream, FrameReader& reader, OutboundReceiver& queue,
               std::chrono::milliseconds idle) {
  using Clock = LoopState::Clock;
  if (s.new_window) {
    s.new_window = false;
    s.window_end = Clock::now() + idle;
    s.read_first = !queue_first();
  }
  for (;;) {
    auto deadline = s.window_end;
    if (reader.holds_bytes()) deadline = std::min(deadline, s.frame_started + idle);
    const bool queued = queue.has_queued();
    if (queued && !s.read_first) return Next::write_queued;
    s.read_first = false;
    if (reader.done()) return Next::handle_message;
    // What the stream delivers at once.
    const auto buffer = missing_buffer(reader);
    const bool had_bytes = reader.holds_bytes();
    const IoAttempt got = stream.try_read(buffer.data(), buffer.size());
    if (got.must_wait()) {
      if (queued) continue;  // the Velk had its turn: the queue goes next
      s.deadline = deadline;
      s.how = got.wait;
      return Next::wait;
    }
    // The stream failed or ended.
    if (got.ec || got.bytes == 0) return Next::closed;
    if (!had_bytes) s.frame_started = Clock::now();
    reader.advance(got.bytes);
    if (reader.done()) return Next::handle_message;
    // The frame took too long.
    if (Clock::now() >= deadline) return Next::timed_out;
    // Otherwise the queue, then the rest of the frame.
  }
}

// A queued message written, or a complete message from the Velk handled: one
// coroutine for both, so that the loop's frame holds one awaiter for them.
// False when the loop ends.
asio::awaitable<bool> serve_one(ClientStream& stream, const RoadContext& roads, FrameReader& reader,
                                OutboundReceiver& queue, Next what) {
  if (what == Next::write_queued) {
    auto written = co_await write_next_queued(stream, roads, queue);
    co_return written != Queued::Failed;
  }
  auto step = co_await handle_from_velk(stream, roads, reader);
  co_return step == Step::Continue;
}

// A registered Velk between its turns: no coroutine, only this object, owned
// by the handler of its one wait (see await_turn), or by the coroutine that
// handles what came (serve) until the Velk has nothing more to do at once.
// An idle Velk, the most common kind, so holds no coroutine frame at all.
struct RegisteredVelk {
  RegisteredVelk(TaskGroup::Hold h, std::unique_ptr<SessionParts> p)
      : hold(std::move(h)), parts(std::move(p)), release{*parts->roads->directory, claimed} {}
  RegisteredVelk(const RegisteredVelk&) = delete;
  RegisteredVelk& operator=(const RegisteredVelk&) = delete;

  ClientStream& stream() { return parts->stream; }
  const RoadContext& roads() const { return *parts->roads; }
  // Ends the Velk's turns: `v` goes as the caller returns. A graceful stop
  // ends the stream too; then the stop is why the loop ended.
  void end(Registration::Ending why) { record->ended(SessionRoster::stopping() ? Registration::stopped : why); }

  // First: the group counts the Velk until everything below has gone.
  const TaskGroup::Hold hold;
  const std::unique_ptr<SessionParts> parts;
  std::optional<OutboundReceiver> queue;
  std::optional<IdHold> claimed;
  // Declared after the queue: the entry goes before the queue's receiver does.
  const Release release;
  std::optional<Registration> record;
  std::optional<ReadyOrWoken> wait;
  LoopState s;
};

void await_turn(std::unique_ptr<RegisteredVelk> v);

// Whether `next` ends the Velk's turns (the stream ended or failed, or the
// frame took too long); if so the Velk's end is recorded.
bool ended_by(RegisteredVelk& r, Next next) {
  if (next == Next::closed) {
    r.end(Registration::closed);
    return true;
  }
  if (next == Next::timed_out) {
    r.end(Registration::timed_out);  // the frame took too long
    return true;
  }
  return false;
}

// Writes the queued message or handles the Velk's message, and goes on with
// the Velk's turns for as long as they need no wait; then the Velk waits
// without this coroutine. A cancellation of the group ends the Velk here, with
// this frame.
asio::awaitable<void> serve(std::unique_ptr<RegisteredVelk> v, Next next) {
  RegisteredVelk& r = *v;
  const auto idle = r.roads().state->timeouts.registered_idle;
  for (;;) {
    auto serving = serve_one(r.stream(), r.roads(), r.parts->reader, *r.queue, next);
    if (!co_await std::move(serving)) {
      co_return r.end(next == Next::write_queued ? Registration::write_failed : Registration::closed);
    }
    r.s.new_window = true;  // a fresh window after each message
    next = next_step(r.s, r.stream(), r.parts->reader, *r.queue, idle);
    if (next == Next::wait) break;
    if (ended_by(r, next)) co_return;
  }
  await_turn(std::move(v));
}

// Runs the Velk's turn: a wait, a message to handle, or its end.
void take_turn(std::unique_ptr<RegisteredVelk> v) {
  const Next next = next_step(v->s, v->stream(), v->parts->reader, *v->queue, v->roads().state->timeouts.registered_idle);
  if (next == Next::wait) return await_turn(std::move(v));
  if (ended_by(*v, next)) return;
  // In a coroutine of the Velk's group, which lives only while it handles;
  // a group that was cancelled starts nothing, and the Velk ends with it.
  TaskGroup& group = v->hold.group();
  group.spawn(serve(std::move(v), next));
}

// The handler of the Velk's wait; it owns the Velk while it waits.
struct Woken {
  std::unique_ptr<RegisteredVelk> v;

  // The Velk's place in its group: the group's cancellation ends the wait.
  using cancellation_slot_type = asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return v->hold.slot(); }

  void operator()(bool ready) {
    std::unique_ptr<RegisteredVelk> self = std::move(v);
    // Cancelled: the group ends (a stop, or the server's end); so does the
    // Velk, where it stands, as a coroutine of the group would.
    if (self->hold.group().cancelled()) return;
    if (!ready && ReadyOrWoken::Clock::now() >= self->s.deadline) {
      return self->end(Registration::timed_out);  // idle, or the frame took too long
    }
    // Another key, or a newer session, holds the ID in the cluster now.
    if (self->queue->ended()) return self->end(Registration::closed);
    take_turn(std::move(self));  // readable, or a wake-up: look at the queue again
  }
};

// Nothing from either: wait for the stream, the deadline or a wake-up. Once
// every sender is gone the queue stays quiet and this waits on the Velk.
void await_turn(std::unique_ptr<RegisteredVelk> v) {
  // A cancellation emitted while the Velk had no wait (during a write) missed
  // it; the group's flag, set before any cancellation is emitted, does not.
  if (v->hold.group().cancelled()) return;
  RegisteredVelk& r = *v;
  r.wait->async_wait(r.stream(), r.s.how, r.s.deadline, Woken{std::move(v)});
}

}  // namespace

// After the RegisterAck the Velk waits, each turn, for the first of: a queued
// message for this Velk, or a complete message from it within a fresh idle
// window. A partly read frame stays in the reader when the queue ends a turn,
// but it must be complete within one idle window from its first byte, however
// many queued messages come meanwhile: otherwise a trickle of wake-ups would
// let it pin its body for ever.
//
// The Velk's bytes are taken with non-blocking reads (a TLS session's buffered
// input first of all); only when the stream has nothing does the Velk wait,
// for readiness rather than with a read in flight, and without a coroutine:
// the session's coroutines end once the Velk is registered, and what it holds
// moves to a RegisteredVelk, which only the wait's handler holds (its group
// counts it, and a stop cancels the wait). A message to write or to handle
// starts a coroutine that lives only while it works (serve). One timer serves
// the window and the queue: it expires at the deadline, a sender's wake-up
// cancels its wait, and so does the socket's readiness. A wake-up is lost when
// no wait is pending (during a write), so the queue is looked at before every
// wait, with nothing that suspends in between; the coin of each turn only
// decides which of two ready sources goes first. When the Velk goes first
// while a message is queued, it gets only what its stream can deliver at
// once: a ready queue never waits on a read, which on TLS may need bytes that
// are not coming.
asio::awaitable<void> registration_road(std::unique_ptr<SessionParts> parts, std::unique_ptr<Packet> message) {
  TaskGroup::Hold hold = parts->keep.group->hold();
  if (!hold) co_return;  // the group is ending: nothing may wait in it now
  auto v = std::make_unique<RegisteredVelk>(std::move(hold), std::move(parts));
  {
    auto admitted = claim_id(v->stream(), v->roads(), std::move(message), v->queue, v->claimed);
    if (!co_await std::move(admitted)) co_return;
  }
  v->record.emplace(*v->roads().observer, v->stream(), v->claimed->id, v->claimed->generation);
  // The runtime's clock bounds the wait: a test moves it.
  v->wait.emplace(v->queue->ready_timer());
  take_turn(std::move(v));
}

}  // namespace zantvelk
