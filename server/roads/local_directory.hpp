#pragma once
// The directory of a single server: every Velk it knows is registered here.

#include <memory>

#include "server/roads/road_observer.hpp"
#include "server/roads/velk_directory.hpp"

namespace zantvelk {

class LocalDirectory final : public VelkDirectory {
 public:
  // `observer` hears of a registration that displaces a live one.
  explicit LocalDirectory(std::shared_ptr<ServerState> state, RoadObserver& observer = RoadObserver::none())
      : state_(std::move(state)), observer_(observer) {}

  boost::asio::awaitable<Result<IdHold, ClaimRefused>> claim(VelkId id, const PublicKey& key,
                                                             std::uint64_t timestamp, OutboundSender queue) override;
  void release(const IdHold& hold) override;
  boost::asio::awaitable<std::optional<VelkRoute>> route(VelkId id) override;
  boost::asio::awaitable<std::vector<VelkId>> online_subset(const std::vector<VelkId>& ids) override;
  boost::asio::awaitable<std::optional<VelkRoute>> begin_brokering(VelkId target, const SessionToken& token,
                                                                  HandOverSender<CandidateTexts> answer,
                                                                  MonoClock::time_point now) override;
  void end_brokering(const SessionToken& token) override;
  void hand_over_answer(const SessionToken& token, CandidateTexts texts) override;
  std::unique_ptr<JoinerWait> await_joiner(const SessionToken& token, HandOverSender<RelayJoiner> joiner) override;
  boost::asio::awaitable<RequesterFound> find_requester(const msg::RelayJoin& join,
                                                        boost::asio::any_io_executor executor) override;

 private:
  std::shared_ptr<ServerState> state_;
  RoadObserver& observer_;
};

// The pending relay of `token`, removed from `state` when the wait ends (a
// joiner that took it leaves nothing to remove).
class PendingRelay : public JoinerWait {
 public:
  PendingRelay(ServerState& state, const SessionToken& token, HandOverSender<RelayJoiner> joiner);
  ~PendingRelay() override;

 private:
  ServerState& state_;
  SessionToken token_;
};

}  // namespace zantvelk
