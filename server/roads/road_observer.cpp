#include "server/roads/road_observer.hpp"

namespace zantvelk {

namespace {

class NoObserver final : public RoadObserver {
 public:
  void refused(const ClientStream&, const Refusal&) override {}
  void foreign_protocol(const ClientStream&, ForeignProtocol) override {}
  void registration_replaced(VelkId, std::uint64_t, std::uint64_t) override {}
  void presence_answered(std::size_t, std::size_t) override {}
  void wake_answered(WakeOutcome) override {}
  void rate_limited(const ClientStream&, RateLimited) override {}
  void frame_budget_closed(const ClientStream&, FrameBudget::Stop) override {}
  void registered(Registration&, const ClientStream&) override {}
  void registration_ended(const Registration&) override {}
  void brokering_started(Brokering&, const ClientStream&) override {}
  void brokering_ended(const Brokering&) override {}
  void relay_started(Relay&, const ClientStream&, const ClientStream&) override {}
  void relay_bytes(const Relay&, RelayDirection, std::size_t) override {}
  void relay_ended(const Relay&) override {}
};

}  // namespace

RoadObserver& RoadObserver::none() {
  static NoObserver observer;
  return observer;
}

Registration::Registration(RoadObserver& observer, const ClientStream& stream, VelkId velk, std::uint64_t gen)
    : id(velk), generation(gen), observer_(observer) {
  observer_.registered(*this, stream);
}

Registration::~Registration() { observer_.registration_ended(*this); }

Brokering::Brokering(RoadObserver& observer, const ClientStream& stream, VelkId target_id, const SessionToken& t)
    : target(target_id), token(t), observer_(observer) {
  observer_.brokering_started(*this, stream);
}

void Brokering::finish() {
  if (finished_) return;
  finished_ = true;
  observer_.brokering_ended(*this);
}

Relay::Relay(RoadObserver& observer, const ClientStream& requester, const ClientStream& joiner,
             const SessionToken& t)
    : token(t), tls(requester.is_tls()), observer_(observer) {
  observer_.relay_started(*this, requester, joiner);
}

Relay::~Relay() { observer_.relay_ended(*this); }

void Relay::relayed(RelayDirection direction, std::size_t bytes) {
  auto& count = direction == RelayDirection::up ? up_so_far_ : down_so_far_;
  count.store(count.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  observer_.relay_bytes(*this, direction, bytes);
}

}  // namespace zantvelk
