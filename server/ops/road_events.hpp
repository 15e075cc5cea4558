#pragma once
// The operator's view of the roads: each outcome they report becomes its log
// line, its counters and its histogram here, so that a road says it in its own
// words and in one place. Off (no ZANTVELK_LOG), an event costs its counters
// and a branch; a peer's address is asked for only when the line will be
// written. A relay's bytes reach zantvelk_relayed_bytes_total and
// zantvelk_relay_bytes_total as they pass.

#include <string_view>

#include "server/ops/event_log.hpp"
#include "server/roads/road_observer.hpp"

namespace zantvelk {

class RoadEvents final : public RoadObserver {
 public:
  void refused(const ClientStream& stream, const Refusal& refusal) override;
  void foreign_protocol(const ClientStream& stream, ForeignProtocol protocol) override;
  void registration_replaced(VelkId id, std::uint64_t displaced, std::uint64_t by) override;
  void presence_answered(std::size_t asked, std::size_t online) override;
  void wake_answered(WakeOutcome outcome) override;
  void rate_limited(const ClientStream& stream, RateLimited what) override;
  void frame_budget_closed(const ClientStream& stream, FrameBudget::Stop why) override;
  void registered(Registration& registration, const ClientStream& stream) override;
  void registration_ended(const Registration& registration) override;
  void brokering_started(Brokering& brokering, const ClientStream& requester) override;
  void brokering_ended(const Brokering& brokering) override;
  void relay_started(Relay& relay, const ClientStream& requester, const ClientStream& joiner) override;
  void relay_bytes(const Relay& relay, RelayDirection direction, std::size_t bytes) override;
  void relay_ended(const Relay& relay) override;
};

// The log's word for why a registered session ended.
std::string_view ending_name(Registration::Ending e);

// The log's word for the road a refusal was on.
std::string_view road_name(Refusal::Road road);

// A refusal's level: warn for those that mean a misconfigured or hostile
// client (a wrong relay key, a bad clock or a replay, a bad signature, an ID
// held by another key, a first message of no road), info for the routine ones.
log::Level refusal_level(std::string_view text);

}  // namespace zantvelk
