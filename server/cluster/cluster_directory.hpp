#pragma once
// The directory of a node of a cluster: IDs are claimed in the shared
// registry, Velks are found on whichever node holds them, answers and joiners
// cross to the node where their brokering or relay waits, and UDP grants are
// shared with every node. Where NATS cannot be reached the node answers from
// its own state, as a single server would.

#include <memory>

#include "server/cluster/cluster_node.hpp"
#include "server/roads/road_observer.hpp"
#include "server/roads/velk_directory.hpp"

namespace zantvelk::cluster {

class ClusterDirectory final : public VelkDirectory {
 public:
  // `observer` hears of a registration that displaces a live one here.
  ClusterDirectory(std::shared_ptr<ServerState> state, std::shared_ptr<ClusterNode> node,
                   RoadObserver& observer = RoadObserver::none())
      : state_(std::move(state)), node_(std::move(node)), observer_(observer) {}

  asio::awaitable<Result<IdHold, ClaimRefused>> claim(VelkId id, const PublicKey& key, std::uint64_t timestamp,
                                                      OutboundSender queue) override;
  void release(const IdHold& hold) override;
  asio::awaitable<std::optional<VelkRoute>> route(VelkId id) override;
  asio::awaitable<std::vector<VelkId>> online_subset(const std::vector<VelkId>& ids) override;
  asio::awaitable<std::optional<VelkRoute>> begin_brokering(VelkId target, const SessionToken& token,
                                                           HandOverSender<CandidateTexts> answer,
                                                           MonoClock::time_point now) override;
  void end_brokering(const SessionToken& token) override;
  void hand_over_answer(const SessionToken& token, CandidateTexts texts) override;
  std::unique_ptr<JoinerWait> await_joiner(const SessionToken& token, HandOverSender<RelayJoiner> joiner) override;
  asio::awaitable<RequesterFound> find_requester(const msg::RelayJoin& join, asio::any_io_executor executor) override;

 private:
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<ClusterNode> node_;
  RoadObserver& observer_;
};

}  // namespace zantvelk::cluster
