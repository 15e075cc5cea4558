#pragma once
// The pause between two attempts of `online` to reach the server: doubling from
// a first value up to a cap, each pause drawn at random from the upper part of
// its step. The cap bounds how long a machine stays unreachable after the server
// comes back; the jitter keeps the Velks of a restarted server from all coming
// back in the same instant.

#include <chrono>
#include <cstdint>
#include <random>

namespace zantvelk::velk {

struct BackoffPolicy {
  std::chrono::milliseconds first = std::chrono::seconds(1);
  std::chrono::milliseconds cap = std::chrono::seconds(15);
  // Each pause lies between (1 - jitter) and 1 times its step; 0 gives the steps.
  double jitter = 0.5;
};

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy, std::uint64_t seed = std::random_device{}())
      : policy_(policy), step_(policy.first), rng_(seed) {}

  // The pause before the next attempt; the step after it is twice as long, up
  // to the cap. Never longer than the cap.
  std::chrono::milliseconds next();

  // After a success: the next pause starts from the first step again.
  void reset() { step_ = policy_.first; }

 private:
  BackoffPolicy policy_;
  std::chrono::milliseconds step_;
  std::mt19937_64 rng_;
};

}  // namespace zantvelk::velk
