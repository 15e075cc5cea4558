// The pauses of `online` between attempts: doubling to the cap, never above it,
// each within its jitter band, and back to the start after a success.

#include "tools/velk_backoff.hpp"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace zantvelk::velk {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesToTheCapAndStaysInItsBand) {
  struct Case {
    const char* name;
    BackoffPolicy policy;
    std::vector<std::chrono::milliseconds> steps;  // the pause is in [step * (1 - jitter), step]
  };
  const std::vector<Case> cases = {
      {"defaults", BackoffPolicy{}, {1s, 2s, 4s, 8s, 15s, 15s, 15s}},
      {"no jitter", BackoffPolicy{100ms, 300ms, 0.0}, {100ms, 200ms, 300ms, 300ms}},
      {"first above the cap", BackoffPolicy{2s, 1s, 0.5}, {1s, 1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
      Backoff backoff(c.policy, seed);
      for (auto step : c.steps) {
        auto pause = backoff.next();
        EXPECT_LE(pause, step);
        EXPECT_GE(pause.count(), static_cast<long>(static_cast<double>(step.count()) * (1 - c.policy.jitter)) - 1);
      }
    }
  }
}

TEST(Backoff, JitterSpreadsThePausesAndResetStartsOver) {
  std::set<long> seen;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    Backoff backoff(BackoffPolicy{}, seed);
    seen.insert(static_cast<long>(backoff.next().count()));
  }
  EXPECT_GT(seen.size(), 10u) << "Velks of one server must not all come back at once";

  Backoff backoff(BackoffPolicy{1s, 15s, 0.0}, 1);
  for (int i = 0; i < 6; ++i) backoff.next();
  EXPECT_EQ(backoff.next(), 15s);
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
  EXPECT_EQ(backoff.next(), 2s);
}

}  // namespace
}  // namespace zantvelk::velk
