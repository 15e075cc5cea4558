#include "server/state/registration_replay.hpp"

#include <algorithm>

#include <absl/hash/hash.h>

namespace zantvelk {

RegistrationReplay::RegistrationReplay(std::chrono::seconds window, std::size_t capacity)
    : window_(static_cast<std::uint64_t>(window.count())),
      retention_s_(static_cast<std::uint32_t>(2 * window.count() + 1)),
      capacity_(std::max<std::size_t>(capacity, 1)) {}

bool RegistrationReplay::accept(VelkId id, std::uint64_t timestamp, std::uint64_t wall_now,
                                MonoClock::time_point now) {
  std::lock_guard lock(mutex_);
  const std::uint32_t now_s = seconds_of(now);
  expire(wall_now, now_s);
  if (auto it = newest_.find(id); it != newest_.end()) {
    if (timestamp <= it->second) return false;
  } else if (!floors_.empty() && timestamp <= floor_of(id)) {
    return false;  // this ID's earlier registration may have been evicted
  }
  while (order_.size() >= capacity_) evict_oldest();
  newest_[id] = timestamp;
  // Rounded up: now_s is rounded down, so this is never early.
  order_.push_back(Accepted{id, now_s + retention_s_ + 1, timestamp});
  return true;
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
    auto it = newest_.find(oldest.id);
    if (it == newest_.end() || it->second != oldest.timestamp) continue;  // superseded
    if (wall_now > oldest.timestamp + window_) {
      newest_.erase(it);
      removed = true;
    } else {
      // Still within the window after twice the window: the wall clock was set
      // back. Keep it for another round; the queue stays in expiry order.
      order_.push_back(Accepted{oldest.id, now_s + retention_s_ + 1, oldest.timestamp});
    }
  }
  // After a flood, give the table's memory back rather than keep its peak.
  if (removed && newest_.bucket_count() > 4096 && newest_.size() < newest_.bucket_count() / 16) {
    newest_.rehash(0);
  }
}

void RegistrationReplay::evict_oldest() {
  const Accepted oldest = order_.front();
  order_.pop_front();
  auto it = newest_.find(oldest.id);
  if (it == newest_.end() || it->second != oldest.timestamp) return;  // superseded: nothing lost
  if (floors_.empty()) floors_.assign(REGISTRATION_REPLAY_BUCKETS, 0);
  auto& floor = floor_of(oldest.id);
  floor = std::max(floor, oldest.timestamp);
  newest_.erase(it);
}

std::uint64_t& RegistrationReplay::floor_of(VelkId id) {
  // absl's hash is keyed per process, so nobody can aim a flood at one bucket.
  return floors_[absl::Hash<VelkId>{}(id) % REGISTRATION_REPLAY_BUCKETS];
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
