#include "server/state/registration_replay.hpp"

#include <algorithm>
#include <cstring>

#include <absl/hash/hash.h>

namespace zantvelk {

RegistrationReplay::RegistrationReplay(std::chrono::seconds window, std::size_t capacity, std::size_t buckets)
    : window_(static_cast<std::uint64_t>(window.count())),
      retention_s_(static_cast<std::uint32_t>(2 * window.count() + 1)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      bucket_count_(std::max<std::size_t>(buckets, 1)) {}

RegistrationReplay::Signer RegistrationReplay::signer_of(VelkId id, const PublicKey& key) {
  Signer s;
  s.id = id;
  std::memcpy(&s.key_bits, key.data(), sizeof s.key_bits);
  return s;
}

void RegistrationReplay::refuse_before(std::uint64_t wall) {
  std::lock_guard lock(mutex_);
  not_before_ = std::max(not_before_, wall);
}

bool RegistrationReplay::fresh(VelkId id, const PublicKey& key, std::uint64_t timestamp, std::uint64_t wall_now,
                               MonoClock::time_point now) {
  std::lock_guard lock(mutex_);
  expire(wall_now, seconds_of(now));
  return fresh_locked(signer_of(id, key), timestamp);
}

void RegistrationReplay::record(const Signer& signer, std::uint64_t timestamp, std::uint64_t wall_now,
                                std::uint32_t now_s) {
  while (order_.size() >= capacity_) evict_oldest(wall_now);
  newest_[signer] = timestamp;
  // Rounded up: now_s is rounded down, so this is never early.
  order_.push_back(Accepted{signer, now_s + retention_s_ + 1, static_cast<std::uint32_t>(timestamp)});
}

bool RegistrationReplay::fresh_locked(const Signer& signer, std::uint64_t timestamp) {
  if (timestamp < not_before_) return false;
  if (auto it = newest_.find(signer); it != newest_.end()) return timestamp > it->second;
  // This signer's earlier registration may have been evicted.
  return floors_.empty() || timestamp > floor_of(signer);
}

std::uint32_t RegistrationReplay::seconds_of(MonoClock::time_point now) {
  if (!epoch_) epoch_ = now;
  if (now <= *epoch_) return 0;
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(now - *epoch_).count());
}

void RegistrationReplay::expire(std::uint64_t wall_now, std::uint32_t now_s) {
  bool removed = false;
  for (std::size_t step = 0; step < REGISTRATION_REPLAY_EXPIRY_STEP && !order_.empty() &&
                             order_.front().expires <= now_s;
       ++step) {
    const Accepted oldest = order_.front();
    order_.pop_front();
    auto it = newest_.find(oldest.signer);
    if (it == newest_.end() || static_cast<std::uint32_t>(it->second) != oldest.stamp) continue;  // superseded
    if (wall_now > it->second + window_) {
      newest_.erase(it);
      removed = true;
    } else {
      // Still within the window after twice the window: the wall clock was set
      // back. Keep it for another round; the queue stays in expiry order.
      order_.push_back(Accepted{oldest.signer, now_s + retention_s_ + 1, oldest.stamp});
    }
  }
  // After a flood, give the table's memory back rather than keep its peak.
  if (removed && newest_.bucket_count() > 4096 && newest_.size() < newest_.bucket_count() / 16) {
    newest_.rehash(0);
  }
}

void RegistrationReplay::evict_oldest(std::uint64_t wall_now) {
  const Accepted oldest = order_.front();
  order_.pop_front();
  auto it = newest_.find(oldest.signer);
  if (it == newest_.end() || static_cast<std::uint32_t>(it->second) != oldest.stamp) return;  // superseded
  if (floors_.empty()) floors_.assign(bucket_count_, 0);
  // The cap: a floor refuses only timestamps at least the skew and a second
  // behind the clock of this eviction, so no later registration signed by a
  // right clock meets it.
  const std::uint64_t cap = wall_now > REGISTRATION_REPLAY_SKEW ? wall_now - REGISTRATION_REPLAY_SKEW - 1 : 0;
  auto& floor = floor_of(oldest.signer);
  floor = std::max(floor, std::min(it->second, cap));
  newest_.erase(it);
}

std::uint64_t& RegistrationReplay::floor_of(const Signer& signer) {
  // absl's hash is keyed per process, so nobody can aim a flood at one bucket.
  return floors_[absl::Hash<Signer>{}(signer) % bucket_count_];
}

std::size_t RegistrationReplay::remembered() {
  std::lock_guard lock(mutex_);
  return newest_.size();
}

std::size_t RegistrationReplay::queued() {
  std::lock_guard lock(mutex_);
  return order_.size();
}

}  // namespace zantvelk
