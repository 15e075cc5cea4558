#include "server/roads/local_directory.hpp"

#include "proto/registration_proof.hpp"

namespace zantvelk {

namespace asio = boost::asio;

asio::awaitable<Result<IdHold, ClaimRefused>> LocalDirectory::claim(VelkId id, const PublicKey& key,
                                                                    std::uint64_t timestamp, OutboundSender queue) {
  // The timestamp is spent here, with the entry, and only by a registration
  // the registry takes.
  auto outcome =
      state_->register_signed(id, key, timestamp, wall_clock_seconds(), MonoClock::now(), std::move(queue));
  if (std::holds_alternative<Replayed>(outcome)) co_return ClaimRefused::timestamp_not_newer;
  auto* registered = std::get_if<Registered>(&outcome);
  if (!registered) co_return ClaimRefused::id_held_by_other_key;
  if (registered->displaced != 0) observer_.registration_replaced(id, registered->displaced, registered->generation);
  co_return IdHold{id, registered->generation, 0};
}

void LocalDirectory::release(const IdHold& hold) { state_->unregister(hold.id, hold.generation); }

asio::awaitable<std::optional<VelkRoute>> LocalDirectory::route(VelkId id) {
  auto queue = state_->queue_for(id);
  if (!queue) co_return std::nullopt;
  co_return VelkRoute(std::move(*queue));
}

asio::awaitable<std::vector<VelkId>> LocalDirectory::online_subset(const std::vector<VelkId>& ids) {
  co_return state_->online_subset(ids);
}

asio::awaitable<std::optional<VelkRoute>> LocalDirectory::begin_brokering(VelkId target, const SessionToken& token,
                                                                         HandOverSender<CandidateTexts> answer,
                                                                         MonoClock::time_point now) {
  auto queue = state_->begin_brokering(target, token, std::move(answer), now);
  if (!queue) co_return std::nullopt;
  co_return VelkRoute(std::move(*queue));
}

void LocalDirectory::end_brokering(const SessionToken& token) { state_->remove_pending_answer(token); }

void LocalDirectory::hand_over_answer(const SessionToken& token, CandidateTexts texts) {
  // The brokering session may have stopped waiting; then the texts are dropped.
  if (auto answer = state_->take_pending_answer(token)) answer->send(std::move(texts));
}

std::unique_ptr<JoinerWait> LocalDirectory::await_joiner(const SessionToken& token,
                                                         HandOverSender<RelayJoiner> joiner) {
  return std::make_unique<PendingRelay>(*state_, token, std::move(joiner));
}

asio::awaitable<RequesterFound> LocalDirectory::find_requester(const msg::RelayJoin& join, asio::any_io_executor) {
  auto requester = state_->take_pending_relay(join.token);
  if (!requester) co_return NoRequester{};
  co_return RequesterHere{std::move(*requester)};
}

PendingRelay::PendingRelay(ServerState& state, const SessionToken& token, HandOverSender<RelayJoiner> joiner)
    : state_(state), token_(token) {
  state_.put_pending_relay(token_, std::move(joiner));
}

PendingRelay::~PendingRelay() { state_.remove_pending_relay(token_); }

}  // namespace zantvelk
