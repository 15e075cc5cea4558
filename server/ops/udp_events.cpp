#include "server/ops/udp_events.hpp"

#include <string>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

namespace zantvelk {

namespace {

metrics::Series series_of(UdpOutcome outcome) {
  switch (outcome) {
    case UdpOutcome::forwarded: return metrics::Series::udp_forwarded;
    case UdpOutcome::discovery: return metrics::Series::udp_discovery;
    case UdpOutcome::joined: return metrics::Series::udp_joined;
    case UdpOutcome::dropped: break;
  }
  return metrics::Series::udp_dropped;
}

}  // namespace

void UdpEvents::datagram(UdpOutcome outcome, std::size_t forwarded_bytes) {
  metrics::count(series_of(outcome));
  if (forwarded_bytes > 0) metrics::add(metrics::Series::relayed_bytes_udp, forwarded_bytes);
}

void UdpEvents::forwarded_from_node(std::size_t bytes) {
  metrics::count(metrics::Series::udp_forwarded);
  metrics::add(metrics::Series::relayed_bytes_udp, bytes);
}

void UdpEvents::session_opened(const SessionToken& token, const SocketAddress& first_member) {
  metrics::gauge_up(metrics::Series::udp_sessions);
  if (log::enabled(log::Level::debug)) {
    const std::string from = socket_address_text(first_member);
    log::event(log::Level::debug, "udp_session_created", {{"token", token}, {"peer", from}});
  }
}

void UdpEvents::session_expired(const SessionToken& token, MonoClock::duration idle) {
  metrics::gauge_down(metrics::Series::udp_sessions);
  log::event(log::Level::debug, "udp_session_expired", {{"token", token}, {"idle_ms", idle}});
}

}  // namespace zantvelk
