#pragma once
// The defence against a captured Register sent again. A signed registration is
// good for as long as its timestamp stays within the window of the wall clock,
// so the same bytes could otherwise be replayed from anywhere for up to twice
// the window (a timestamp signed ahead of the clock). Per Velk ID this table
// remembers the newest timestamp accepted, for as long as that timestamp could
// still pass the window, and a registration is accepted only with a timestamp
// newer than it. A Velk that signs afresh for each connection is never refused;
// one that reconnects within the same second is refused once and succeeds a
// second later.
//
// Memory is bounded whatever an attacker does with fresh keys:
// - entries leave in the order they were accepted (retention is the same for
//   all, so that is also the order they expire in); a purge costs only what it
//   removes;
// - the table holds at most `capacity` accepted registrations. When it is full,
//   the oldest one is evicted early, but its protection is not: its timestamp
//   raises the floor of the eviction bucket its Velk ID hashes to, and a Velk ID
//   the table no longer holds is accepted only with a timestamp above its
//   bucket's floor. So no registration the table has seen is ever accepted
//   again. What a flood beyond the capacity costs is that a Velk whose clock
//   lags behind the evicted timestamps of its bucket is refused until the floor
//   falls out of the window; a Velk with a correct clock is not affected unless
//   the flood signed ahead of the clock.
//
// No clock of its own: the caller passes the wall clock (the one the freshness
// rule reads) and the monotonic clock (which orders the expiry).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "proto/packet.hpp"

namespace zantvelk {

// The most registrations remembered at once: 3 x 2^17. At that size a hash map
// of 2^19 slots, with erasures and insertions at its capacity, cleans itself in
// place instead of growing. About 15 MiB when full (bench/bench_registration_replay
// measures it): a map slot (17 bytes, at 3/4 load) and a queue record (16) per
// registration. At the verification rate of one core this is about a minute
// of registrations.
inline constexpr std::size_t REGISTRATION_REPLAY_CAPACITY = 3 * (std::size_t{1} << 17);

// Records looked at for expiry per registration, at most: expiry keeps up
// with any rate the server can verify, and no registration waits behind the
// expiry of a whole flood. A record whose expiry is late still only refuses
// what could not pass the window anyway.
inline constexpr std::size_t REGISTRATION_REPLAY_EXPIRY_STEP = 256;

// Eviction buckets (one floor each, allocated on the first eviction).
inline constexpr std::size_t REGISTRATION_REPLAY_BUCKETS = 4096;

class RegistrationReplay {
 public:
  using MonoClock = std::chrono::steady_clock;

  // `window`: the freshness window of a registration timestamp, in either direction.
  explicit RegistrationReplay(std::chrono::seconds window,
                              std::size_t capacity = REGISTRATION_REPLAY_CAPACITY);

  // True, with `timestamp` remembered as the newest for `id`, when it is newer
  // than every timestamp accepted for `id` that could still pass the window.
  // Call only for a registration whose timestamp and proof have been checked,
  // so that nobody can spend another Velk's timestamps. Check and record are
  // one step, so two copies of one message racing each other cannot both pass.
  // A registration that then meets a conflict in the registry has still spent
  // its timestamp; only a second key with the same derived ID gets there. `wall_now` is the wall
  // clock in seconds since the epoch, `now` the monotonic clock.
  bool accept(VelkId id, std::uint64_t timestamp, std::uint64_t wall_now, MonoClock::time_point now);

  // Velk IDs remembered now, and accepted registrations still queued for expiry.
  std::size_t remembered();
  std::size_t queued();

 private:
  struct Accepted {
    VelkId id;
    std::uint32_t expires;  // whole seconds after epoch_, rounded up
    std::uint64_t timestamp;
  };

  void expire(std::uint64_t wall_now, std::uint32_t now_s);
  // `now` in whole seconds after epoch_ (set by the first call), rounded down.
  std::uint32_t seconds_of(MonoClock::time_point now);
  void evict_oldest();
  std::uint64_t& floor_of(VelkId id);

  std::mutex mutex_;
  const std::uint64_t window_;
  // Twice the window and a second, in seconds: a timestamp at the window's
  // far end still passes when the difference is exactly the window.
  const std::uint32_t retention_s_;
  const std::size_t capacity_;
  std::optional<MonoClock::time_point> epoch_;
  absl::flat_hash_map<VelkId, std::uint64_t> newest_;
  // In acceptance order; a record whose timestamp is no longer its ID's newest
  // was superseded and only waits for its turn to be dropped.
  std::deque<Accepted> order_;
  std::vector<std::uint64_t> floors_;  // empty until the first eviction
};

}  // namespace zantvelk
