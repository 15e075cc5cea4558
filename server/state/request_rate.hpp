#pragma once
// What a brokering or a wake costs: tokens from the sender's bucket (its
// source address, IPv6 by /64) and from the target's (the Velk whose queue
// the request fills). Either bucket empty, the request is answered as when
// its target cannot take a message, so a flood costs the flooder its own
// rate and cannot bury one Velk in messages, while requests of other senders
// to other Velks go through untouched.
//
// Buckets are plain numbers refilled from the time of their last use: a rule
// of `now` alone (tests pass the time). A bucket that has refilled to its
// burst holds nothing worth keeping, so the tables forget such buckets when
// they fill up; each table holds at most `entries` buckets (65 536 sources
// and 65 536 targets take about 7 MiB). The tables hash with absl's hash,
// whose seed differs from process to process (address-space randomisation),
// so keys that collide cannot be prepared ahead.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <absl/container/flat_hash_map.h>

#include "proto/packet.hpp"
#include "server/net/runtime_clock.hpp"
#include "server/net/source_address.hpp"

namespace zantvelk {

struct TokenRate {
  std::int64_t per_second;  // tokens added each second
  std::int64_t burst;       // tokens a full bucket holds
};

// Generous for real use: a person or a script brokering a few connections a
// second never meets them.
inline constexpr TokenRate SOURCE_REQUEST_RATE{20, 40};
inline constexpr TokenRate TARGET_REQUEST_RATE{50, 100};
inline constexpr std::size_t REQUEST_RATE_ENTRIES = 65536;

// A bucket at `at` held `micro` millionths of a token.
struct TokenBucket {
  std::int64_t micro = 0;
  MonoClock::time_point at{};
};

// Millionths of a token in `bucket` at `now`: what it held plus what the rate
// added since, at most the burst. Pure.
std::int64_t tokens_at(const TokenBucket& bucket, const TokenRate& rate, MonoClock::time_point now);

struct RequestRateLimits {
  TokenRate source = SOURCE_REQUEST_RATE;
  TokenRate target = TARGET_REQUEST_RATE;
  std::size_t entries = REQUEST_RATE_ENTRIES;  // buckets each table keeps at most
  bool unlimited = false;                      // every request admitted, nothing kept
};

// The limits of `source` and `target` requests a second, with bursts of two
// seconds' worth; both 0: unlimited.
RequestRateLimits request_rate_limits(std::int64_t source, std::int64_t target);

class RequestRate {
 public:
  using Limits = RequestRateLimits;
  explicit RequestRate(Limits limits = {}) : limits_(limits) {}
  // For tests, before any request.
  void set_limits(const Limits& limits);

  // Takes one token from `source` and `target_cost` from `target` at `now`:
  // both or, when either bucket lacks them, neither (false).
  bool admit(const SourceKey& source, VelkId target, std::int64_t target_cost,
             MonoClock::time_point now);

  // A wake's cost to its target: one token and one more for every full 4 KiB
  // of its text (at most 16 for the longest text).
  static std::int64_t wake_cost(std::size_t text_bytes) { return 1 + static_cast<std::int64_t>(text_bytes / 4096); }

  // Buckets kept now, for tests.
  std::size_t sources();
  std::size_t targets();

 private:
  template <class Table, class Key>
  TokenBucket* find_or_make(Table& table, const Key& key, const TokenRate& rate,
                            MonoClock::time_point& swept, MonoClock::time_point now);
  template <class Table>
  void forget_full(Table& table, const TokenRate& rate, MonoClock::time_point now);

  std::mutex mutex_;
  Limits limits_;
  absl::flat_hash_map<SourceKey, TokenBucket> sources_;
  absl::flat_hash_map<VelkId, TokenBucket> targets_;
  // A full table is swept at most once a second: a flood of new keys must not
  // turn every request into a sweep.
  MonoClock::time_point sources_swept_{}, targets_swept_{};
};

}  // namespace zantvelk
