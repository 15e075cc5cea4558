#include "server/ops/road_events.hpp"

#include "proto/refusals.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk {

namespace {

using Clock = std::chrono::steady_clock;

// The peer of a connection, or the unspecified address when it is gone.
boost::asio::ip::tcp::endpoint peer_of(const ClientStream& stream) {
  return stream.peer_endpoint().value_or(boost::asio::ip::tcp::endpoint{});
}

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
  return "closed";
}

void RoadEvents::refused(const ClientStream& stream, std::string_view text, bool registering) {
  // A relay key refused on a Register is a registration's result too; the
  // texts only a registration draws are counted as such by count_refusal.
  if (registering && text == refusal::INVALID_RELAY_KEY) metrics::count(metrics::Series::registration_invalid_relay_key);
  metrics::count_refusal(text);
  if (log::enabled(log::Level::info)) {
    const auto peer = peer_of(stream);
    log::event(log::Level::info, "refused", {{"peer", peer}, {"reason", text}});
  }
}

void RoadEvents::registered(Registration& registration, const ClientStream& stream) {
  metrics::count(metrics::Series::registration_ok);
  metrics::gauge_up(metrics::Series::velks_online);
  if (log::enabled(log::Level::info)) {
    registration.peer = peer_of(stream);
    log::event(log::Level::info, "registered",
               {{"velk", registration.id}, {"peer", registration.peer}, {"gen", registration.generation}});
  }
}

void RoadEvents::registration_ended(const Registration& registration) {
  metrics::gauge_down(metrics::Series::velks_online);
  log::event(log::Level::info, "registration_ended",
             {{"velk", registration.id},
              {"peer", registration.peer},
              {"gen", registration.generation},
              {"duration_ms", Clock::now() - registration.since},
              {"reason", ending_name(registration.ending)}});
}

void RoadEvents::brokering_started(Brokering& brokering, const ClientStream& requester) {
  if (log::enabled(log::Level::info)) brokering.peer = peer_of(requester);
}

void RoadEvents::brokering_ended(const Brokering& brokering) {
  metrics::count(brokering_series(brokering.result));
  log::event(log::Level::info, "brokering",
             {{"peer", brokering.peer},
              {"target", brokering.target},
              {"outcome", brokering_outcome_name(brokering.result)},
              {"ms", Clock::now() - brokering.since},
              {"token", brokering.token}});
}

void RoadEvents::relay_started(const Relay& relay, const ClientStream& requester, const ClientStream& joiner) {
  metrics::gauge_up(metrics::Series::relays_active);
  if (log::enabled(log::Level::info)) {
    const auto from = peer_of(requester);
    const auto to = peer_of(joiner);
    log::event(log::Level::info, "relay_started",
               {{"token", relay.token}, {"requester", from}, {"joiner", to}, {"transport", relay.tls ? "tls" : "tcp"}});
  }
}

void RoadEvents::relay_ended(const Relay& relay) {
  const bool failed = static_cast<bool>(relay.failure);
  metrics::count(failed ? metrics::Series::relay_failed : metrics::Series::relay_completed);
  metrics::add(relay.tls ? metrics::Series::relayed_bytes_tls : metrics::Series::relayed_bytes_tcp,
               relay.up + relay.down);
  metrics::gauge_down(metrics::Series::relays_active);
  if (!log::enabled(log::Level::info)) return;
  const std::string reason = failed ? relay.failure.message() : "completed";
  log::event(log::Level::info, "relay_ended",
             {{"token", relay.token},
              {"bytes_up", relay.up},
              {"bytes_down", relay.down},
              {"duration_ms", Clock::now() - relay.since},
              {"reason", reason}});
}

}  // namespace zantvelk
