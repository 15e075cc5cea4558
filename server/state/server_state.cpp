/*
 * Keeps the tables through which sessions find each other, with a mutex guarding each lookup and
 * change. A registration writes an entry holding the session's queue and a fresh generation; later
 * calls name that generation, so a session that lost its ID cannot touch its successor's entry.
 * Brokering and relay pairing park a sender under a session token until another session takes it
 * or it is removed. Senders pushed out of a table are moved into locals that outlive the lock, so
 * their destructors run after it is released.
 */
#include "server/state/server_state.hpp"

#include <algorithm>

#include "server/state/relay_access.hpp"

namespace zantvelk {

IpKey IpKey::of(const asio::ip::address& a) {
  IpKey k;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  } else {
    k.v6 = true;
    k.bytes = a.to_v6().to_bytes();
  }
  return k;
}

// An empty key is stored as no key at all. The grants table is created here and the pointer is
// never reassigned.
ServerState::ServerState(std::optional<std::string> relay_key, Timeouts t, ReplayLimits replay)
    : timeouts(t),
      registration_replay(t.registration_window, replay.capacity, replay.buckets),
      relay_key_(relay_key && relay_key->empty() ? std::nullopt : std::move(relay_key)),
      udp_relay_grants_(std::make_shared<UdpRelayGrants>()) {}

bool ServerState::relay_key_accepted(std::string_view presented) {
  std::lock_guard lock(mutex_);
  // The qualified name is needed: inside the class the member of the same name hides the free
  // function.
  return zantvelk::relay_key_accepted(relay_key_, presented);
}

std::variant<Registered, Conflict> ServerState::register_velk(VelkId id, const PublicKey& key,
                                                             OutboundSender queue) {
  OutboundSender replaced;  // dropped after the lock is released
  std::lock_guard lock(mutex_);
  auto it = registry_.find(id);
  if (held_by_other_key(it, key)) return Conflict{};
  return write_entry(it, id, key, std::move(queue), replaced);
}

std::variant<Registered, Conflict, Replayed> ServerState::register_signed(VelkId id, const PublicKey& key,
                                                                        std::uint64_t timestamp,
                                                                        std::uint64_t wall_now,
                                                                        MonoClock::time_point now,
                                                                        OutboundSender queue) {
  OutboundSender replaced;  // dropped after both locks are released
  // Stays Replayed when accept_if turns the timestamp down without running the lambda.
  std::variant<Registered, Conflict, Replayed> outcome = Replayed{};
  // The replay table's lock around the state lock: the check, the registry and
  // the record are one step, while the table's own upkeep (expiry, a rehash
  // after a flood) never holds up the sessions that only need the state lock.
  registration_replay.accept_if(id, key, timestamp, wall_now, now, [&] {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(id);
    if (held_by_other_key(it, key)) {
      outcome = Conflict{};
      // False tells accept_if that the registration failed, so the timestamp stays unspent.
      return false;
    }
    outcome = write_entry(it, id, key, std::move(queue), replaced);
    return true;
  });
  return outcome;
}

// An entry with a closed queue blocks nobody, and the same key may always take over its own entry.
bool ServerState::held_by_other_key(Registry::iterator it, const PublicKey& key) {
  return it != registry_.end() && !it->second.queue.is_closed() && it->second.public_key != key;
}

// The iterator must come from a find under the same hold of the lock, since an insertion in
// between could invalidate it. Generations start at 1, which leaves 0 free to mean that nothing
// was displaced. If a Velk registers as generation 1 and again with the same key while that queue
// is open, the result is generation 2 with displaced 1.
Registered ServerState::write_entry(Registry::iterator it, VelkId id, const PublicKey& key, OutboundSender queue,
                                    OutboundSender& replaced) {
  Registered written{next_generation_++};
  if (it != registry_.end()) {
    // An entry whose queue is closed is a session already gone (its own
    // unregister not yet done); one still open is displaced.
    if (!it->second.queue.is_closed()) written.displaced = it->second.generation;
    // Handed to the caller's variable, because overwriting it in place would destroy the old
    // sender under the lock.
    replaced = std::move(it->second.queue);
    it->second = PresenceEntry{std::move(queue), written.generation, key};
  } else {
    registry_.emplace(id, PresenceEntry{std::move(queue), written.generation, key});
  }
  return written;
}

// Works on a copy of the sender and leaves the entry in place; unregister is what erases it.
void ServerState::end_registration(VelkId id, std::uint64_t generation) {
  std::optional<OutboundSender> queue;
  {
    std::lock_guard lock(mutex_);
    auto it = registry_.find(id);
    if (it == registry_.end() || it->second.generation != generation) return;
    queue = it->second.queue;
  }
  queue->end_session();  // outside the lock: it wakes the session
}

// Does nothing when a newer registration has taken the ID: after generation 2 replaced 1, the late
// call with 1 finds 2 and leaves it.
void ServerState::unregister(VelkId id, std::uint64_t generation) {
  // Declared before the lock, so it is destroyed after the unlock.
  OutboundSender removed;
  std::lock_guard lock(mutex_);
  auto it = registry_.find(id);
  if (it != registry_.end() && it->second.generation == generation) {
    removed = std::move(it->second.queue);
    registry_.erase(it);
  }
}

std::optional<OutboundSender> ServerState::queue_for(VelkId id) {
  std::lock_guard lock(mutex_);
  auto it = registry_.find(id);
  if (it == registry_.end()) return std::nullopt;
  return it->second.queue;
}

// Keeps the order and any duplicates of the input. One hold of the lock covers the whole list, so
// the answer describes a single moment.
std::vector<VelkId> ServerState::online_subset(const std::vector<VelkId>& ids) {
  std::vector<VelkId> out;
  std::lock_guard lock(mutex_);
  for (auto id : ids) {
    if (registry_.contains(id)) out.push_back(id);
  }
  return out;
}

std::optional<OutboundSender> ServerState::begin_brokering(VelkId target, const SessionToken& token,
                                                           HandOverSender<CandidateTexts> answer,
                                                           MonoClock::time_point now) {
  HandOverSender<CandidateTexts> replaced;
  std::lock_guard lock(mutex_);
  auto it = registry_.find(target);
  // Leaves before anything is stored, so an offline target costs neither a pending answer nor a
  // grant.
  if (it == registry_.end()) return std::nullopt;
  auto& slot = pending_answers_[token];
  // A token already in use gives up its old sender here; for a new token the slot holds a
  // default-constructed one.
  replaced = std::move(slot);
  slot = std::move(answer);
  udp_relay_grants_->grant(token, now);  // the grants lock, inside the state lock
  return it->second.queue;
}

void ServerState::begin_remote_brokering(const SessionToken& token, HandOverSender<CandidateTexts> answer,
                                         MonoClock::time_point now) {
  HandOverSender<CandidateTexts> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = pending_answers_[token];
  replaced = std::move(slot);
  slot = std::move(answer);
  udp_relay_grants_->grant(token, now);  // the grants lock, inside the state lock
}

void ServerState::grant_udp_relay(const SessionToken& token, MonoClock::time_point now) {
  // Needs no state lock: the pointer is fixed after construction and the table locks itself.
  udp_relay_grants_->grant(token, now);
}

std::optional<HandOverSender<CandidateTexts>> ServerState::take_pending_answer(const SessionToken& token) {
  std::lock_guard lock(mutex_);
  // Extracting finds and removes in one step, so of two sessions racing for a token just one gets
  // the sender.
  auto node = pending_answers_.extract(token);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void ServerState::remove_pending_answer(const SessionToken& token) {
  std::optional<HandOverSender<CandidateTexts>> removed;
  {
    std::lock_guard lock(mutex_);
    auto node = pending_answers_.extract(token);
    // Moved out of the node, which dies inside the block while the lock is still held.
    if (!node.empty()) removed = std::move(node.mapped());
  }
}

// A second sender put under the same token replaces the first.
void ServerState::put_pending_relay(const SessionToken& token, HandOverSender<RelayJoiner> sender) {
  HandOverSender<RelayJoiner> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = pending_relays_[token];
  replaced = std::move(slot);
  slot = std::move(sender);
}

std::optional<HandOverSender<RelayJoiner>> ServerState::take_pending_relay(const SessionToken& token) {
  std::lock_guard lock(mutex_);
  auto node = pending_relays_.extract(token);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

void ServerState::remove_pending_relay(const SessionToken& token) {
  std::optional<HandOverSender<RelayJoiner>> removed;
  {
    std::lock_guard lock(mutex_);
    auto node = pending_relays_.extract(token);
    if (!node.empty()) removed = std::move(node.mapped());
  }
}

// Test and increment share one hold of the lock, so parallel connections cannot pass the limit
// together. With a limit of 2, counts 0 and 1 are admitted and 2 is refused.
bool ServerState::admit_address(const IpKey& ip, std::size_t limit) {
  std::lock_guard lock(mutex_);
  auto [it, inserted] = connections_per_ip_.try_emplace(ip, 0);
  if (it->second >= limit) return false;
  ++it->second;
  return true;
}

// Call once for each successful admit_address; IpSlotGuard does so on destruction.
void ServerState::release_address(const IpKey& ip) {
  std::lock_guard lock(mutex_);
  auto it = connections_per_ip_.find(ip);
  if (it == connections_per_ip_.end()) return;
  if (it->second <= 1) {
    // The last connection removes the entry instead of leaving a zero, so the table does not keep
    // growing with addresses that have gone.
    connections_per_ip_.erase(it);
  } else {
    --it->second;
  }
}

UdpRelayGrantsHandle ServerState::udp_relay_grants() {
  std::lock_guard lock(mutex_);
  return udp_relay_grants_;
}

std::size_t ServerState::registry_size() {
  std::lock_guard lock(mutex_);
  return registry_.size();
}

StateSnapshot ServerState::snapshot() {
  StateSnapshot s;
  std::lock_guard lock(mutex_);
  s.registry = registry_.size();
  s.pending_answers = pending_answers_.size();
  s.pending_relays = pending_relays_.size();
  s.connections_per_ip = connections_per_ip_.size();
  // Two addresses with 3 and 1 connections give connections_per_ip 2 and live_connections 4.
  for (auto& [ip, n] : connections_per_ip_) s.live_connections += n;
  s.udp_relay_grants = udp_relay_grants_->size();
  for (auto& [id, entry] : registry_) s.senders_waiting += entry.queue.waiting();
  return s;
}

}  // namespace zantvelk
