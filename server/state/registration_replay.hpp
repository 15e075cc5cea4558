#pragma once
// The defence against a captured Register sent again. A signed registration is
// good for as long as its timestamp stays within the window of the wall clock,
// so the same bytes could otherwise be replayed from anywhere for up to twice
// the window (a timestamp signed ahead of the clock). Per signer, a Velk ID
// together with the identity key that signed for it, this table remembers the
// newest timestamp accepted, for as long as that timestamp could still pass the
// window, and a registration is accepted only with a timestamp newer than it.
// A Velk that signs afresh for each connection is never refused; one that
// reconnects within the same second is refused once and succeeds a second later.
//
// Kept per signer rather than per ID: a signature verifies only under its own
// key, so a key's timestamps say nothing about another key's, and another key
// that shares the ID (they can be made) cannot hold back its owner.
// Only registrations the registry accepted are recorded (see ServerState), so
// a refused one leaves nothing either.
//
// Memory is bounded whatever an attacker does with fresh keys:
// - records leave in the order they were accepted (retention is the same for
//   all, so that is also the order they expire in); a purge costs only what it
//   removes;
// - the table holds at most `capacity` accepted registrations. When it is full,
//   the oldest one is evicted early, but its protection is kept: its timestamp
//   raises the floor of the eviction bucket its signer hashes to, and a signer
//   the table no longer holds is accepted only with a timestamp above its
//   bucket's floor.
// - a floor is never raised above the wall clock of the eviction minus
//   REGISTRATION_REPLAY_SKEW and a second. So evictions never refuse a Velk
//   whose clock is right or lags by at most the skew, however far ahead a flood
//   signs (the window lets it sign up to 300 s ahead). The cap is paid for by
//   what was signed ahead: an evicted registration whose timestamp lay above
//   the cap can be accepted again. A Velk with a right clock keeps its
//   protection unless the whole table turns over within the skew and a second
//   of its registration; a flood signed ahead only wears away its own.
// - a Velk whose clock lags by more than the skew may be refused while a flood
//   beyond the capacity lasts, until its clock passes its bucket's floor.
//
// A single server may also be told to refuse every timestamp before its start
// (refuse_before): what the previous run accepted is not remembered, and a
// Velk signs afresh for each attempt.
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
#include "server/net/runtime_clock.hpp"

namespace zantvelk {

// The most registrations remembered at once: 3 x 2^18. At that size a hash map
// of 2^20 slots, with erasures and insertions at its capacity, cleans itself in
// place instead of growing. About 30 MiB when full (bench/bench_registration_replay
// measures it): a map slot (17 bytes, at 3/4 load) and a queue record (16) per
// registration. Retention is twice the window and a second, so this holds a
// flood of 7000 fresh keys a second for 60 s (420 000) with room beside it for
// 600 other registrations a second for the whole retention.
inline constexpr std::size_t REGISTRATION_REPLAY_CAPACITY = 3 * (std::size_t{1} << 18);

// Records looked at for expiry per registration, at most: expiry keeps up
// with any rate the server can verify, and no registration waits behind the
// expiry of a whole flood. A record whose expiry is late still only refuses
// what could not pass the window anyway.
inline constexpr std::size_t REGISTRATION_REPLAY_EXPIRY_STEP = 256;

// Eviction buckets (one floor each, allocated on the first eviction).
inline constexpr std::size_t REGISTRATION_REPLAY_BUCKETS = 4096;

// Seconds a Velk's clock may lag behind the server's (the wall clock's whole
// seconds and the way to the server included) without an eviction ever
// refusing it.
inline constexpr std::uint64_t REGISTRATION_REPLAY_SKEW = 2;

class RegistrationReplay {
 public:
  using MonoClock = RuntimeClock;

  // `window`: the freshness window of a registration timestamp, in either direction.
  explicit RegistrationReplay(std::chrono::seconds window, std::size_t capacity = REGISTRATION_REPLAY_CAPACITY,
                              std::size_t buckets = REGISTRATION_REPLAY_BUCKETS);

  // From now on every timestamp before `wall` (seconds since the epoch) is refused.
  void refuse_before(std::uint64_t wall);

  // True when `timestamp` is newer than every timestamp accepted for `id`
  // signed by `key` that could still pass the window (and is not refused by a
  // floor or by refuse_before). Records nothing. `wall_now` is the wall clock
  // in seconds since the epoch, `now` the monotonic clock.
  bool fresh(VelkId id, const PublicKey& key, std::uint64_t timestamp, std::uint64_t wall_now,
             MonoClock::time_point now);

  // The same, and when it is fresh `timestamp` is remembered as the newest for
  // the signer. Check and record are one step, so two copies of one message
  // racing each other cannot both pass. Call only for a registration whose
  // timestamp and proof have been checked and that the registry takes, so that
  // nobody can spend another Velk's timestamps.
  bool accept(VelkId id, const PublicKey& key, std::uint64_t timestamp, std::uint64_t wall_now,
              MonoClock::time_point now) {
    return accept_if(id, key, timestamp, wall_now, now, [] { return true; });
  }

  // As accept, with `admit` deciding whether a fresh timestamp is spent: called
  // under this table's lock once the timestamp is found fresh, and the
  // timestamp is recorded only when it returns true. False when the timestamp
  // was not fresh (`admit` is not called then).
  template <class Admit>
  bool accept_if(VelkId id, const PublicKey& key, std::uint64_t timestamp, std::uint64_t wall_now,
                 MonoClock::time_point now, Admit&& admit) {
    std::lock_guard lock(mutex_);
    const std::uint32_t now_s = seconds_of(now);
    expire(wall_now, now_s);
    const Signer signer = signer_of(id, key);
    if (!fresh_locked(signer, timestamp)) return false;
    if (admit()) record(signer, timestamp, wall_now, now_s);
    return true;
  }

  // Signers remembered now, and accepted registrations still queued for expiry.
  std::size_t remembered();
  std::size_t queued();

 private:
  // A Velk ID and 32 bits of the key that signed for it. Two keys of one ID
  // that share those bits as well (about 2^62 key generations to find for a
  // given Velk) would share one record: each would only refuse more of the
  // other's timestamps, never accept a replay.
  struct Signer {
    VelkId id = 0;
    std::uint32_t key_bits = 0;
    bool operator==(const Signer&) const = default;
    template <class H>
    friend H AbslHashValue(H h, const Signer& s) {
      return H::combine(std::move(h), s.id, s.key_bits);
    }
  };
  struct Accepted {
    Signer signer;
    std::uint32_t expires;  // whole seconds after epoch_, rounded up
    // The low 32 bits of the timestamp: enough to tell whether it is still its
    // signer's newest, since one signer's timestamps in the table lie within a
    // few windows of each other.
    std::uint32_t stamp;
  };

  static Signer signer_of(VelkId id, const PublicKey& key);
  bool fresh_locked(const Signer& signer, std::uint64_t timestamp);
  void record(const Signer& signer, std::uint64_t timestamp, std::uint64_t wall_now, std::uint32_t now_s);
  void expire(std::uint64_t wall_now, std::uint32_t now_s);
  // `now` in whole seconds after epoch_ (set by the first call), rounded down.
  std::uint32_t seconds_of(MonoClock::time_point now);
  void evict_oldest(std::uint64_t wall_now);
  std::uint64_t& floor_of(const Signer& signer);

  std::mutex mutex_;
  const std::uint64_t window_;
  // Twice the window and a second, in seconds: a timestamp at the window's
  // far end still passes when the difference is exactly the window.
  const std::uint32_t retention_s_;
  const std::size_t capacity_;
  const std::size_t bucket_count_;
  std::uint64_t not_before_ = 0;
  std::optional<MonoClock::time_point> epoch_;
  absl::flat_hash_map<Signer, std::uint64_t> newest_;
  // In acceptance order; a record whose stamp is no longer its signer's newest
  // was superseded and only waits for its turn to be dropped.
  std::deque<Accepted> order_;
  std::vector<std::uint64_t> floors_;  // empty until the first eviction
};

}  // namespace zantvelk
