#include "server/cluster/cluster_directory.hpp"

#include "proto/registration_proof.hpp"
#include "server/roads/local_directory.hpp"

namespace zantvelk::cluster {

namespace {

// A relay that a joiner on another node finds by its token too.
class AdvertisedRelay final : public JoinerWait {
 public:
  AdvertisedRelay(ServerState& state, const SessionToken& token, HandOverSender<RelayJoiner> joiner,
                  ClusterNode& node)
      : pending_(state, token, std::move(joiner)), advertised_(node.relays().advertise(token)) {}

 private:
  PendingRelay pending_;
  std::unique_ptr<NatsSubscription> advertised_;  // null while NATS is away
};

}  // namespace

asio::awaitable<Result<IdHold, ClaimRefused>> ClusterDirectory::claim(VelkId id, const PublicKey& key,
                                                                      std::uint64_t timestamp, OutboundSender queue) {
  // The ID is claimed cluster-wide first: the conflict and replay rules then
  // hold whichever node the Velk's earlier sessions talked to.
  auto claimed = co_await node_->registry().claim(id, key, timestamp);
  if (!claimed) {
    switch (claimed.error()) {
      case ClaimRefusal::Conflict: co_return ClaimRefused::id_held_by_other_key;
      case ClaimRefusal::Replay: co_return ClaimRefused::timestamp_not_newer;
      case ClaimRefusal::Unavailable: break;
    }
    co_return ClaimRefused::undecided;
  }
  // The timestamp is spent here too, with the local entry.
  auto outcome =
      state_->register_signed(id, key, timestamp, wall_clock_seconds(), MonoClock::now(), std::move(queue));
  auto* registered = std::get_if<Registered>(&outcome);
  if (!registered) {
    // An earlier session here that the bucket did not know of holds the ID,
    // or this node accepted the timestamp already.
    node_->registry().undo(id, *claimed);
    co_return std::holds_alternative<Replayed>(outcome) ? ClaimRefused::timestamp_not_newer
                                                        : ClaimRefused::id_held_by_other_key;
  }
  // Should the cluster give the ID to another while this node is cut off,
  // this is the registration the node ends after the heal.
  node_->registry().bind_generation(id, claimed->session, registered->generation);
  if (registered->displaced != 0) {
    observer_.registration_replaced(id, registered->displaced, registered->generation);
  }
  co_return IdHold{id, registered->generation, claimed->session};
}

void ClusterDirectory::release(const IdHold& hold) {
  // The entry here first, then the cluster's: a look-up in between finds the
  // Velk offline here and is answered from the bucket.
  state_->unregister(hold.id, hold.generation);
  node_->registry().release(hold.id, hold.session);
}

asio::awaitable<std::optional<VelkRoute>> ClusterDirectory::route(VelkId id) { co_return co_await node_->registry().route(id); }

asio::awaitable<std::vector<VelkId>> ClusterDirectory::online_subset(const std::vector<VelkId>& ids) {
  co_return co_await node_->registry().online_subset(ids);
}

asio::awaitable<std::optional<VelkRoute>> ClusterDirectory::begin_brokering(VelkId target, const SessionToken& token,
                                                                           HandOverSender<CandidateTexts> answer,
                                                                           MonoClock::time_point now) {
  // The target may be registered on any node; the answer still comes here.
  std::optional<VelkRoute> route = co_await node_->registry().route(target);
  if (!route) co_return std::nullopt;
  if (route->is_local()) {
    auto queue = state_->begin_brokering(target, token, std::move(answer), now);
    if (!queue) co_return std::nullopt;  // gone meanwhile
    route.emplace(std::move(*queue));
  } else {
    state_->begin_remote_brokering(token, std::move(answer), now);
  }
  node_->messages().share_grant(token);
  co_return route;
}

void ClusterDirectory::end_brokering(const SessionToken& token) { state_->remove_pending_answer(token); }

void ClusterDirectory::hand_over_answer(const SessionToken& token, CandidateTexts texts) {
  if (auto answer = state_->take_pending_answer(token)) {
    // The brokering session may have stopped waiting; then the texts are dropped.
    answer->send(std::move(texts));
    return;
  }
  node_->messages().forward_answer(token, texts);  // its requester may wait on another node
}

std::unique_ptr<JoinerWait> ClusterDirectory::await_joiner(const SessionToken& token,
                                                           HandOverSender<RelayJoiner> joiner) {
  return std::make_unique<AdvertisedRelay>(*state_, token, std::move(joiner), *node_);
}

asio::awaitable<RequesterFound> ClusterDirectory::find_requester(const msg::RelayJoin& join,
                                                                 asio::any_io_executor executor) {
  if (auto requester = state_->take_pending_relay(join.token)) co_return RequesterHere{std::move(*requester)};
  co_return co_await node_->relays().join_elsewhere(join, std::move(executor));
}

}  // namespace zantvelk::cluster
