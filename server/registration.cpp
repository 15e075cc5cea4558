// Registration with identity proof, then the registered loop that keeps an online
// Velk reachable.

#include <random>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/framing.hpp"
#include "server/registration_proof.hpp"
#include "server/session_roads.hpp"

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
asio::awaitable<Step> handle_from_velk(ClientStream& stream, ServerState& state, ReadOutcome& outcome) {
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

asio::awaitable<Step> write_queued(ClientStream& stream, ServerState& state, const Packet& packet) {
  auto written = co_await write_packet(stream, packet, state.timeouts.registered_idle);
  co_return written.has_value() ? Step::Continue : Step::End;
}

// Waits, each iteration, for the first of: a queued message for this Velk, or a
// complete message from it within a fresh idle window. A partly read frame stays
// in `reader` when the queue ends an iteration.
asio::awaitable<void> registered_loop(ClientStream& stream, FrameReader& reader, ServerState& state,
                                      OutboundReceiver& queue) {
  asio::steady_timer deadline(stream.get_executor());
  auto& queue_ready = queue.ready_timer();
  for (;;) {
    deadline.expires_after(state.timeouts.registered_idle);
    bool queue_open = !queue.finished();
    // The order of trying the two sources is drawn each iteration: the Velk's
    // bytes first when they are already waiting, or the queue first.
    bool read_first = !queue_first();
    error_code avail_ec;
    if (read_first && stream.tcp().available(avail_ec) == 0) read_first = false;

    for (;;) {
      if (queue_open && !read_first) {
        if (auto queued = queue.try_receive()) {
          if (co_await write_queued(stream, state, *queued) == Step::End) co_return;
          break;
        }
        if (queue.finished()) {
          queue_open = false;  // nothing more will come: wait on the Velk alone
          continue;
        }
        // Nothing queued: wait for the queue, the Velk or the window, whichever
        // comes first. Nothing may suspend between try_receive and this wait.
        auto [order, ready_ec, read_ec, n, timer_ec] =
            co_await make_parallel_group(queue_ready.async_wait(deferred),
                                         stream.async_read_some(missing_buffer(reader), deferred),
                                         deadline.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        reader.advance(n);  // keep bytes whichever source won
        if (reader.complete() || reader.too_large()) {
          auto outcome = take_frame(reader);
          if (co_await handle_from_velk(stream, state, outcome) == Step::End) co_return;
          break;
        }
        if (order[0] == 2) co_return;  // idle window over
        if (order[0] == 1 && read_ec) co_return;
        // The queue signalled: look at it again.
      } else {
        read_first = false;
        auto [order, read_ec, n, timer_ec] =
            co_await make_parallel_group(stream.async_read_some(missing_buffer(reader), deferred),
                                         deadline.async_wait(deferred))
                .async_wait(wait_for_one(), asio::use_awaitable);
        reader.advance(n);
        if (reader.complete() || reader.too_large()) {
          auto outcome = take_frame(reader);
          if (co_await handle_from_velk(stream, state, outcome) == Step::End) co_return;
          break;
        }
        if (order[0] == 1) co_return;  // idle window over
        if (read_ec) co_return;
      }
    }
  }
}

}  // namespace

asio::awaitable<void> registration_road(ClientStream& stream, FrameReader& reader,
                                        ServerState& state, const msg::Register& request) {
  if (!state.relay_key_accepted(request.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");
  }
  auto window = static_cast<std::uint64_t>(state.timeouts.registration_window.count());
  if (!timestamp_fresh(request.timestamp, wall_clock_seconds(), window)) {
    co_return co_await refuse(stream, "signed relay registration with valid timestamp required");
  }
  if (!verify_registration_proof(request.velk_id, request.public_key, request.timestamp,
                                 request.signature)
           .has_value()) {
    co_return co_await refuse(stream, "invalid Velk ID ownership signature");
  }

  OutboundReceiver queue(stream.get_executor());
  auto outcome = state.register_velk(request.velk_id, request.public_key, queue.make_sender());
  auto* registered = std::get_if<Registered>(&outcome);
  if (!registered) {
    co_return co_await refuse(stream, "Velk ID is actively registered to another identity key");
  }
  // Declared after the queue: the entry goes before the queue's receiver does.
  Unregister unregister{state, request.velk_id, registered->generation};

  const Packet ack{msg::RegisterAck{true}};
  auto acked = co_await write_packet(stream, ack);
  if (!acked.has_value()) co_return;
  co_await registered_loop(stream, reader, state, queue);
}

}  // namespace zantvelk
