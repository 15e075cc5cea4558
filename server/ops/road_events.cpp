/*
 * Turns each outcome a road reports into counter updates and, where the log wants it, an event
 * line or a summary entry. A method that does both updates its metrics before it tests the log, so
 * the figures do not depend on the log level. The class keeps no state of its own: what an ending
 * needs from its start, such as the peer's address, is stored in the Registration or Brokering
 * that is passed in. A relay's start and end must come in pairs, because they raise and lower the
 * same gauge.
 */
#include "server/ops/road_events.hpp"

#include "proto/refusals.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk {

namespace {

using Clock = std::chrono::steady_clock;

// The peer of a connection, or the unspecified address when it is gone.
boost::asio::ip::tcp::endpoint peer_of(const ClientStream& stream) {
  // The unspecified address stands in so that a line can still be written for a peer that has
  // already disconnected.
  return stream.peer_endpoint().value_or(boost::asio::ip::tcp::endpoint{});
}

// Picks the counter for an outcome and must stay in step with brokering_outcome_name, so that the
// metrics and the log agree. `abandoned` leaves the switch for the final return, which also takes
// a value outside the listed ones.
metrics::Series brokering_series(Brokering::Outcome o) {
  switch (o) {
    case Brokering::answered: return metrics::Series::brokering_answered;
    case Brokering::unanswered: return metrics::Series::brokering_unanswered;
    case Brokering::target_offline: return metrics::Series::brokering_target_offline;
    case Brokering::target_unreachable: return metrics::Series::brokering_target_unreachable;
    case Brokering::abandoned: break;
  }
  return metrics::Series::brokering_abandoned;
}

std::string_view brokering_outcome_name(Brokering::Outcome o) {
  switch (o) {
    case Brokering::answered: return "answered";
    case Brokering::unanswered: return "unanswered";
    case Brokering::target_offline: return "target_offline";
    case Brokering::target_unreachable: return "target_unreachable";
    case Brokering::abandoned: break;
  }
  return "abandoned";
}

}  // namespace

std::string_view ending_name(Registration::Ending e) {
  switch (e) {
    case Registration::closed: return "closed";
    case Registration::timed_out: return "timed_out";
    case Registration::write_failed: return "write_failed";
    case Registration::stopped: return "stopped";
  }
  // Reached only by a value that is none of the listed endings, so the log still gets a word.
  return "closed";
}

std::string_view road_name(Refusal::Road road) {
  switch (road) {
    case Refusal::Road::registration: return "registration";
    case Refusal::Road::brokering: return "brokering";
    case Refusal::Road::relay_request: return "relay_request";
    case Refusal::Road::relay_join: return "relay_join";
    case Refusal::Road::presence: return "presence";
    case Refusal::Road::wake: return "wake";
    case Refusal::Road::none: break;
  }
  return "none";
}

log::Level refusal_level(std::string_view text) {
  // Compares the whole text, so a refusal counts as a warning only when it equals one of these
  // constants; the same words with a detail appended would be logged at info.
  for (const std::string_view needs_a_look :
       {refusal::INVALID_RELAY_KEY, refusal::TIMESTAMP_REQUIRED, refusal::INVALID_OWNERSHIP_SIGNATURE,
        refusal::ID_HELD_BY_OTHER_KEY, refusal::UNEXPECTED_INITIAL_MESSAGE}) {
    if (text == needs_a_look) return log::Level::warn;
  }
  return log::Level::info;
}

void RoadEvents::refused(const ClientStream& stream, const Refusal& r) {
  // A relay key refused on a Register is a registration's result too; the
  // texts only a registration draws are counted as such by count_refusal.
  if (r.road == Refusal::Road::registration && r.text == refusal::INVALID_RELAY_KEY) {
    metrics::count(metrics::Series::registration_invalid_relay_key);
  }
  // Counted ahead of the level test below, so a refusal that is not logged still shows in the
  // metrics.
  metrics::count_refusal(r.text);
  const log::Level level = refusal_level(r.text);
  if (!log::enabled(level)) return;
  const auto peer = peer_of(stream);
  const std::string_view road = road_name(r.road);
  // A refusal carrying both IDs is logged with `velk` alone, since that branch is tested first;
  // with neither, the line has just the road, peer and reason.
  if (r.velk) {
    log::event(level, "refused", {{"road", road}, {"velk", *r.velk}, {"peer", peer}, {"reason", r.text}});
  } else if (r.target) {
    log::event(level, "refused", {{"road", road}, {"target", *r.target}, {"peer", peer}, {"reason", r.text}});
  } else {
    log::event(level, "refused", {{"road", road}, {"peer", peer}, {"reason", r.text}});
  }
}

void RoadEvents::foreign_protocol(const ClientStream& stream, ForeignProtocol protocol) {
  const bool http = protocol == ForeignProtocol::http;
  metrics::count(http ? metrics::Series::foreign_http : metrics::Series::foreign_tls);
  const auto kind = http ? log::Summary::foreign_http : log::Summary::foreign_tls;
  if (!log::summary_enabled(kind)) return;
  // Without a peer address the event still enters the summary, under its kind alone.
  if (const auto peer = stream.peer_endpoint()) return log::summarised(kind, *peer);
  log::summarised(kind);
}

void RoadEvents::registration_replaced(VelkId id, std::uint64_t displaced, std::uint64_t by) {
  // Counts the replacement only; the newer session adds to registration_ok through its own
  // `registered` call.
  metrics::count(metrics::Series::registration_replaced);
  // The newer one's own `registered` line, with its peer, follows.
  log::event(log::Level::info, "registration_replaced", {{"velk", id}, {"gen", displaced}, {"by_gen", by}});
}

void RoadEvents::presence_answered(std::size_t /*asked*/, std::size_t online) {
  // One count per query, not per ID: five asked with two online adds 1 to presence_online, and
  // none online adds 1 to presence_offline.
  metrics::count(online > 0 ? metrics::Series::presence_online : metrics::Series::presence_offline);
}

void RoadEvents::wake_answered(WakeOutcome outcome) {
  // Wake outcomes are counted and not logged here. Each case returns, so exactly one counter moves
  // per outcome.
  switch (outcome) {
    case WakeOutcome::forwarded: return metrics::count(metrics::Series::wake_forwarded);
    case WakeOutcome::helper_offline: return metrics::count(metrics::Series::wake_helper_offline);
    case WakeOutcome::helper_unreachable: return metrics::count(metrics::Series::wake_helper_unreachable);
    case WakeOutcome::rate_limited: return metrics::count(metrics::Series::wake_rate_limited);
  }
}

void RoadEvents::rate_limited(const ClientStream& stream, RateLimited what) {
  const bool connect = what == RateLimited::brokering;
  metrics::count(connect ? metrics::Series::rate_limited_connect : metrics::Series::rate_limited_wake);
  if (!log::summary_enabled(log::Summary::request_rate_limited)) return;
  const auto peer = stream.peer_endpoint();
  // The address goes with the word "connect" or "wake"; when the peer is gone, the entry carries
  // neither.
  if (!peer) return log::summarised(log::Summary::request_rate_limited);
  log::summarised(log::Summary::request_rate_limited, *peer, connect ? "connect" : "wake");
}

namespace {

std::string_view budget_reason_name(FrameBudget::Stop why) {
  switch (why) {
    case FrameBudget::Stop::share: return "share";
    case FrameBudget::Stop::pressure: return "pressure";
    case FrameBudget::Stop::full: return "full";
  }
  return "full";
}

}  // namespace

// The summary line's `top` names the addresses whose connections were closed
// most: those that held the frames.
void RoadEvents::frame_budget_closed(const ClientStream& stream, FrameBudget::Stop why) {
  // Counts by reason before the summary test, so the three counters keep the split even when no
  // summary is written.
  switch (why) {
    case FrameBudget::Stop::share: metrics::count(metrics::Series::frame_budget_share); break;
    case FrameBudget::Stop::pressure: metrics::count(metrics::Series::frame_budget_pressure); break;
    case FrameBudget::Stop::full: metrics::count(metrics::Series::frame_budget_full); break;
  }
  if (!log::summary_enabled(log::Summary::frame_budget_closed)) return;
  const auto peer = stream.peer_endpoint();
  if (peer) {
    log::summarised(log::Summary::frame_budget_closed, *peer, budget_reason_name(why));
  } else {
    log::summarised(log::Summary::frame_budget_closed);
  }
}

// zantvelk_velks_online is the registry's own count (see start-up), not kept here.
void RoadEvents::registered(Registration& registration, const ClientStream& stream) {
  metrics::count(metrics::Series::registration_ok);
  if (log::enabled(log::Level::info)) {
    // Kept for registration_ended, which is given no stream to ask. It is filled in only when info
    // lines are on, which spares the address lookup otherwise.
    registration.peer = peer_of(stream);
    log::event(log::Level::info, "registered",
               {{"velk", registration.id}, {"peer", registration.peer}, {"gen", registration.generation}});
  }
}

void RoadEvents::registration_ended(const Registration& registration) {
  // The duration comes from a steady clock, so setting the system time during a session does not
  // distort it.
  log::event(log::Level::info, "registration_ended",
             {{"velk", registration.id},
              {"peer", registration.peer},
              {"gen", registration.generation},
              {"duration_ms", Clock::now() - registration.since},
              {"reason", ending_name(registration.ending)}});
}

void RoadEvents::brokering_started(Brokering& brokering, const ClientStream& requester) {
  // brokering_ended receives no stream, so the requester's address has to be stored now for its
  // log line.
  if (log::enabled(log::Level::info)) brokering.peer = peer_of(requester);
}

void RoadEvents::brokering_ended(const Brokering& brokering) {
  metrics::count(brokering_series(brokering.result));
  // Taken once, so the histogram and the log line report the same duration.
  const auto took = Clock::now() - brokering.since;
  // Only a brokering that ran its course: the others end at once and say
  // nothing of how long brokering takes.
  if (brokering.result == Brokering::answered || brokering.result == Brokering::unanswered) {
    metrics::observe(metrics::Histogram::brokering_seconds, took);
  }
  log::event(log::Level::info, "brokering",
             {{"peer", brokering.peer},
              {"target", brokering.target},
              {"outcome", brokering_outcome_name(brokering.result)},
              {"ms", took},
              {"token", brokering.token}});
}

void RoadEvents::relay_started(Relay& relay, const ClientStream& requester, const ClientStream& joiner) {
  // Raised whatever the log level, to match the unconditional gauge_down in relay_ended.
  metrics::gauge_up(metrics::Series::relays_active);
  if (log::enabled(log::Level::info)) {
    const auto from = peer_of(requester);
    const auto to = peer_of(joiner);
    log::event(log::Level::info, "relay_started",
               {{"token", relay.token}, {"requester", from}, {"joiner", to}, {"transport", relay.tls ? "tls" : "tcp"}});
  }
}

void RoadEvents::relay_bytes(const Relay& relay, RelayDirection direction, std::size_t bytes) {
  // Two counters of this thread's block: no lock, no locked instruction.
  const bool up = direction == RelayDirection::up;
  // Each chunk goes to a transport total and to one direction of it: 1000 bytes up over TLS add
  // 1000 to relayed_bytes_tls and 1000 to relay_bytes_tls_up. Both must be given the same amount,
  // or the directions no longer sum to the total.
  if (relay.tls) {
    metrics::add(metrics::Series::relayed_bytes_tls, bytes);
    metrics::add(up ? metrics::Series::relay_bytes_tls_up : metrics::Series::relay_bytes_tls_down, bytes);
  } else {
    metrics::add(metrics::Series::relayed_bytes_tcp, bytes);
    metrics::add(up ? metrics::Series::relay_bytes_tcp_up : metrics::Series::relay_bytes_tcp_down, bytes);
  }
}

void RoadEvents::relay_ended(const Relay& relay) {
  // Any error set on the relay counts as failed, including the cancellation that the log calls
  // "cut".
  const bool failed = static_cast<bool>(relay.failure);
  metrics::count(failed ? metrics::Series::relay_failed : metrics::Series::relay_completed);
  metrics::observe(metrics::Histogram::relay_seconds, Clock::now() - relay.since);
  // Must stay ahead of the return below; otherwise the gauge would keep rising while info lines
  // are off. The relay's bytes are not added here, as relay_bytes has already counted them.
  metrics::gauge_down(metrics::Series::relays_active);
  if (!log::enabled(log::Level::info)) return;
  // Ended from outside where it stood (a stop cancelled it): cut, with what
  // passed so far. The copy itself never ends with operation_aborted: a
  // direction that fails ends the other, but the relay reports the failure.
  const bool cut = relay.failure == boost::asio::error::operation_aborted;
  // A cut relay takes its figures from the running counts, any other from the totals stored in it.
  const std::uint64_t up = cut ? relay.so_far(RelayDirection::up) : relay.up;
  const std::uint64_t down = cut ? relay.so_far(RelayDirection::down) : relay.down;
  // `cut` is tested first because a cut relay is also `failed`, and would otherwise be logged with
  // the error's own message.
  const std::string reason = cut ? "cut" : failed ? relay.failure.message() : "completed";
  log::event(log::Level::info, "relay_ended",
             {{"token", relay.token},
              {"bytes_up", up},
              {"bytes_down", down},
              {"duration_ms", Clock::now() - relay.since},
              {"reason", reason}});
}

}  // namespace zantvelk
