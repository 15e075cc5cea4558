/*
 * Keeps the slow, locked side of the budget: a record per attributed frame, a tally per source,
 * and the eviction that makes room for growth. Bytes pass through take_for on the way in and
 * give_back_frame on the way out. Eviction only marks a frame and notifies its member; the bytes
 * stay in held_ until the frame is given back, and pending_ counts them meanwhile so that they are
 * not evicted for twice.
 */
#include "proto/frame_budget.hpp"

#include <algorithm>

namespace zantvelk {

void FrameBudget::set_limits(const Limits& limits) {
  total_.store(limits.total, std::memory_order_relaxed);
  share_.store(limits.source_share, std::memory_order_relaxed);
  // Capped at the total, so that the subtraction for soft_ cannot wrap below zero.
  reserve_.store(std::min(limits.reserve, limits.total), std::memory_order_relaxed);
  soft_.store(limits.total - std::min(limits.reserve, limits.total), std::memory_order_relaxed);
}

FrameBudget::Limits FrameBudget::limits() const {
  return {total_.load(std::memory_order_relaxed), share_.load(std::memory_order_relaxed),
          reserve_.load(std::memory_order_relaxed)};
}

void FrameBudget::relieve_for_first() {
  std::lock_guard lock(mutex_);
  // Nothing more is wanted, because take_first has already added its chunk to held_.
  relieve(0, nullptr, 0);
}

// With a soft limit of 60 MiB, 59 held and 2 wanted, evicting a 3 MiB frame raises pending_ to 3;
// 61 is then within 63 and the loop ends. True does not mean the bytes are free yet, so take_for
// must still call take.
bool FrameBudget::relieve(std::size_t wanted, const Source* except, std::size_t except_wants) {
  const std::size_t soft = soft_limit();
  // Each round evicts one frame of more than a first chunk; the bound only
  // keeps a lock holder from running long.
  for (int round = 0; round < 64 && held() + wanted > soft + pending_; ++round) {
    SourceEntry* heaviest = nullptr;
    std::size_t heaviest_bytes = 0;
    for (auto& [key, entry] : sources_) {
      if (except && key == *except) continue;
      const std::size_t bytes = entry.held - entry.evicting;
      if (bytes > heaviest_bytes) {
        heaviest = &entry;
        heaviest_bytes = bytes;
      }
    }
    if (except) {
      const SourceEntry& own = sources_.at(*except);
      // A tie goes against the asker, and with no other source to evict from, heaviest_bytes is 0
      // and the asker is always refused.
      if (own.held - own.evicting + except_wants >= heaviest_bytes) return false;
    }
    if (!heaviest) return true;  // only first chunks are held: nothing to evict
    // Its largest frame; frames are kept oldest first, so the oldest of equals.
    FrameEntry* victim = nullptr;
    FrameId victim_id = 0;
    for (const FrameId id : heaviest->frames) {
      FrameEntry& f = frames_.at(id);
      if (!f.evicting && (!victim || f.held > victim->held)) {
        victim = &f;
        victim_id = id;
      }
    }
    if (!victim) return true;
    victim->evicting = true;
    heaviest->evicting += victim->held;
    pending_ += victim->held;
    victim->member->evict_soon(*this, victim_id);
  }
  return true;
}

FrameBudget::Take FrameBudget::take_for(Member& member, const Source& source, FrameId& frame, std::size_t held,
                                        std::size_t more) {
  std::lock_guard lock(mutex_);
  if (frame == 0) {
    // After four billion frames the numbers come round: 0 and those in use are skipped.
    do {
      frame = next_frame_++;
    } while (frame == 0 || frames_.contains(frame));
    // These bytes were taken from held_ earlier, so here they are only recorded against the
    // source.
    frames_.emplace(frame, FrameEntry{source, &member, held});
    SourceEntry& s = sources_[source];
    s.held += held;
    s.frames.push_back(frame);
  }
  // Looked up after the inserts, since a growing flat_hash_map moves its entries; relieve inserts
  // nothing, so both references last.
  FrameEntry& f = frames_.at(frame);
  SourceEntry& s = sources_.at(f.source);
  if (s.held + more > share_.load(std::memory_order_relaxed)) return Take::share;
  // Refusing growth here keeps f.held equal to what relieve added to the evicting counts, which
  // give_back_frame later subtracts.
  if (f.evicting) return Take::pressure;  // on its way out already
  if (this->held() + more > soft_limit() + pending_) {
    if (!relieve(more, &f.source, more)) return Take::pressure;
  }
  if (!take(more)) return Take::full;
  f.held += more;
  s.held += more;
  return Take::ok;
}

void FrameBudget::give_back_frame(FrameId frame, std::size_t held) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = frames_.find(frame); it != frames_.end()) {
      const FrameEntry& f = it->second;
      held = f.held;  // the record's count is the one that was taken
      auto source = sources_.find(f.source);
      SourceEntry& s = source->second;
      s.held -= f.held;
      if (f.evicting) {
        s.evicting -= f.held;
        pending_ -= f.held;
      }
      s.frames.erase(std::find(s.frames.begin(), s.frames.end(), frame));
      if (s.frames.empty()) sources_.erase(source);
      frames_.erase(it);
    }
  }
  give_back(held);
}

// The member is called after the lock is released, because closing may lead to give_back_frame,
// which locks the same non-recursive mutex.
void FrameBudget::evict_if_held(FrameId frame) {
  Member* member = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = frames_.find(frame); it != frames_.end() && it->second.evicting) member = it->second.member;
  }
  // This runs on the member's own thread, so it cannot end before the call.
  if (member) member->evicted(*this);
}

std::size_t FrameBudget::held_by(const Source& source) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source);
  return it == sources_.end() ? 0 : it->second.held;
}

// Copies under the lock and sorts outside it, to hold up growing readers less. Bytes being evicted
// still count here, unlike in relieve's choice.
std::vector<std::pair<FrameBudget::Source, std::size_t>> FrameBudget::heaviest(std::size_t n) {
  std::vector<std::pair<Source, std::size_t>> all;
  {
    std::lock_guard lock(mutex_);
    all.reserve(sources_.size());
    for (const auto& [key, entry] : sources_) all.emplace_back(key, entry.held);
  }
  const auto by_bytes = [](const auto& a, const auto& b) { return a.second > b.second; };
  const std::size_t top = std::min(n, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end(), by_bytes);
  all.resize(top);
  return all;
}

}  // namespace zantvelk
