#pragma once
// The memory that partly received frame bodies may hold, shared by the readers
// of one server (of every listener it has), and shared fairly.
//
// A reader without a member (tools, benchmarks) counts only against the total,
// first come, first served. A reader with a member (a server connection) is
// held to three rules:
// - the first chunk of a frame (up to FIRST_BODY_CHUNK bytes, all an ordinary
//   message needs) may use the whole budget; only what a frame holds beyond it
//   is attributed to its source, and all growth beyond it stops short of the
//   reserve, which so stays for first chunks;
// - a source (an IPv4 address, or the /64 network of an IPv6 address) holds at
//   most its share beyond first chunks; the frame that would pass it is
//   stopped;
// - once growth would pass the total less the reserve, the frame of the
//   heaviest source (most bytes held) with the largest body, the oldest of
//   equals, is evicted: its member closes its connection on the connection's
//   own thread. When the source that asks is itself the heaviest, its own
//   frame is stopped instead.
// First chunks are never attributed nor evicted, but the first chunks of
// every connection together cannot fill the budget (4096 connections x 4 KiB
// is 16 MiB of 64 MiB): what fills it is the growth of attributed frames, and
// that growth is bounded by the shares and undone by eviction.
//
// First chunks cost one atomic addition, as before; only bodies larger than a
// chunk take the budget's lock, once per growth step (a doubling).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace zantvelk {

// The first chunk of a frame body; later chunks double with what has arrived.
inline constexpr std::size_t FIRST_BODY_CHUNK = 4096;

class FrameBudget {
 public:
  // A source of frames as the budget tells them apart: an IPv4 address in its
  // IPv6-mapped form, or the first 8 bytes of an IPv6 address followed by zeros.
  using Source = std::array<std::uint8_t, 16>;
  // The budget's record of one attributed frame; 0 is none.
  using FrameId = std::uint32_t;

  // Why a reader was stopped.
  enum class Stop {
    share,     // its source holds its share
    pressure,  // the budget is under pressure and its source is the heaviest
    full,      // no room at all (or no memory)
  };

  // The connection a reader with a member reads for.
  class Member {
   public:
    // The connection's source; asked on the reader's thread, outside the lock.
    virtual Source source() = 0;
    // Asked on any thread, with the budget's lock held: must only arrange for
    // `budget.evict_if_held(frame)` to run on the connection's own thread.
    virtual void evict_soon(FrameBudget& budget, FrameId frame) = 0;
    // On the connection's own thread: close the connection (its frame was evicted).
    virtual void evicted(FrameBudget& budget) = 0;
    // On the reader's thread: the reader was stopped, its connection is to be closed.
    virtual void stopped(FrameBudget& budget, Stop why) = 0;

   protected:
    ~Member() = default;
  };

  struct Limits {
    std::size_t total;
    std::size_t source_share;
    std::size_t reserve;
  };
  // A share and a reserve of a sixteenth each.
  static constexpr Limits limits_for(std::size_t total) { return {total, total / 16, total / 16}; }

  explicit FrameBudget(std::size_t limit) { set_limits(limits_for(limit)); }
  FrameBudget(const FrameBudget&) = delete;
  FrameBudget& operator=(const FrameBudget&) = delete;

  // --- readers without a member -----------------------------------------------
  // Takes `n` bytes of the budget; false (and nothing taken) when that would
  // pass the total.
  bool take(std::size_t n) {
    const std::size_t before = held_.fetch_add(n, std::memory_order_relaxed);
    if (before + n <= total_.load(std::memory_order_relaxed)) [[likely]]
      return true;
    held_.fetch_sub(n, std::memory_order_relaxed);
    return false;
  }
  void give_back(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

  // --- readers with a member --------------------------------------------------
  // A first chunk: `take`, then eviction if the budget is under pressure.
  bool take_first(std::size_t n) {
    if (!take(n)) return false;
    if (held() > soft_.load(std::memory_order_relaxed)) [[unlikely]]
      relieve_for_first();
    return true;
  }
  // Growth beyond the first chunk of the frame `frame` (0: not yet attributed,
  // set here), which holds `held` bytes so far. Gives the Stop when refused;
  // the frame stays attributed until give_back_frame.
  enum class Take { ok, share, pressure, full };
  Take take_for(Member& member, const Source& source, FrameId& frame, std::size_t held, std::size_t more);
  // The frame is done or its reader gone: all its record holds goes back
  // (`held` only when there is no record).
  void give_back_frame(FrameId frame, std::size_t held);
  // Runs on the frame's connection's thread after Member::evict_soon: closes
  // the connection unless the frame was finished meanwhile. The budget must
  // outlive what its members post (a server's lives as long as its workers).
  void evict_if_held(FrameId frame);

  // --- figures ------------------------------------------------------------------
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return total_.load(std::memory_order_relaxed); }
  Limits limits() const;
  void set_limit(std::size_t limit) { set_limits(limits_for(limit)); }
  void set_limits(const Limits& limits);
  // Bytes attributed to `source` now.
  std::size_t held_by(const Source& source);
  // The `n` sources holding most, heaviest first, with what they hold.
  std::vector<std::pair<Source, std::size_t>> heaviest(std::size_t n);

 private:
  struct FrameEntry {
    Source source;
    Member* member;
    std::size_t held;
    bool evicting = false;
  };
  struct SourceEntry {
    std::size_t held = 0;
    std::size_t evicting = 0;            // bytes of its frames on their way out
    std::vector<FrameId> frames;   // oldest first
  };

  std::size_t soft_limit() const { return soft_.load(std::memory_order_relaxed); }
  // Into the reserve: the sources' frames make room for the next first chunks.
  void relieve_for_first();
  // Under the lock: evicts frames of the heaviest sources other than `except`
  // until `wanted` more bytes fit under the soft limit; false when `except`
  // itself is (or becomes) the heaviest.
  bool relieve(std::size_t wanted, const Source* except, std::size_t except_wants);

  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> total_{0};
  std::atomic<std::size_t> share_{0};
  std::atomic<std::size_t> reserve_{0};
  std::atomic<std::size_t> soft_{0};  // total less reserve: above it, the budget is under pressure
  std::mutex mutex_;
  std::size_t pending_ = 0;  // bytes of evicted frames not yet given back
  FrameId next_frame_ = 1;
  absl::flat_hash_map<FrameId, FrameEntry> frames_;
  absl::flat_hash_map<Source, SourceEntry> sources_;
};

}  // namespace zantvelk
