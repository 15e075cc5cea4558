// Registration with identity proof, then the registered loop that keeps an online
// Velk reachable.

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/refusals.hpp"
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
// in `reader` when the queue ends an iteration.
//
// One timer serves both the window and the queue: it expires at the window's end,
// and a sender's wake-up cancels its wait. So a wait that ends without an error
// is the window running out, and one that ends cancelled sends us back to the
// queue (a wake-up may be stale; the queue is looked at again either way).
asio::awaitable<void> registered_loop(ClientStream& stream, FrameReader& reader, ServerState& state,
                                      OutboundReceiver& queue) {
  auto& timer = queue.ready_timer();
  for (;;) {
    const auto window_end = asio::steady_timer::clock_type::now() + state.timeouts.registered_idle;
    // The order of trying the two sources is drawn each iteration: the Velk's
    // bytes first when they are already waiting, or the queue first.
    bool read_first = !queue_first();
    error_code avail_ec;
    if (read_first && stream.tcp().available(avail_ec) == 0) read_first = false;

    for (;;) {
      if (!read_first) {
        auto written = co_await write_next_queued(stream, state, queue);
        if (written == Queued::Failed) co_return;
        if (written == Queued::Written) break;
      }
      read_first = false;
      // Nothing queued (or the Velk goes first): wait for the Velk, the queue or
      // the window. Nothing may suspend between try_receive and this wait. Once
      // every sender is gone the queue stays quiet and this waits on the Velk.
      timer.expires_at(window_end);
      auto [order, read_ec, n, timer_ec] =
          co_await make_parallel_group(stream.async_read_some(missing_buffer(reader), deferred),
                                       timer.async_wait(deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      reader.advance(n);  // keep bytes whichever source won
      if (reader.complete() || reader.too_large()) {
        if (co_await handle_from_velk(stream, state, reader) == Step::End) co_return;
        break;
      }
      if (order[0] == 0 && read_ec) co_return;  // the Velk's stream failed or ended
      if (order[0] == 1 && !timer_ec) co_return;  // idle window over
      if (asio::steady_timer::clock_type::now() >= window_end) co_return;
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
  if (!timestamp_fresh(request.timestamp, wall_clock_seconds(), window)) {
    return refusal::TIMESTAMP_REQUIRED;
  }
  if (!verify_registration_proof(request.velk_id, request.public_key, request.timestamp,
                                 request.signature)
           .has_value()) {
    return refusal::INVALID_OWNERSHIP_SIGNATURE;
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
  auto outcome = state.register_velk(id, request.public_key, queue.make_sender());
  message.reset();  // nothing of the Register is needed from here on
  auto* registered = std::get_if<Registered>(&outcome);
  if (!registered) {
    co_return co_await refuse(stream, refusal::ID_HELD_BY_OTHER_KEY);
  }
  // Declared after the queue: the entry goes before the queue's receiver does.
  Unregister unregister{state, id, registered->generation};

  if (!co_await write_ack(stream)) co_return;
  road_events::Registration record(stream, id, registered->generation);
  co_await registered_loop(stream, reader, state, queue);
}

}  // namespace zantvelk
