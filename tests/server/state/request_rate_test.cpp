#include "server/state/request_rate.hpp"

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using Clock = MonoClock;

SourceKey source(int n) { return source_key(boost::asio::ip::make_address("127.0.0." + std::to_string(n))); }

const Clock::time_point T0 = Clock::time_point{} + 1000s;

TEST(RequestRate, ABucketRefillsAtItsRateUpToItsBurst) {
  const TokenRate rate{20, 40};
  const TokenBucket empty{0, T0};
  struct Case {
    const char* name;
    Clock::duration after;
    std::int64_t micro;
  };
  for (const Case& c : {Case{"at once", 0ms, 0}, Case{"just before a token", 49'999'999ns, 999'999},
                        Case{"one token", 50ms, 1'000'000}, Case{"one second", 1s, 20'000'000},
                        Case{"just before full", 1999ms, 39'980'000}, Case{"full", 2s, 40'000'000},
                        Case{"long after", 100000h, 40'000'000}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tokens_at(empty, rate, T0 + c.after), c.micro);
  }
  // A clock that goes back adds nothing.
  EXPECT_EQ(tokens_at(TokenBucket{5'000'000, T0}, rate, T0 - 1s), 5'000'000);
}

TEST(RequestRate, ASenderGetsItsBurstThenItsRate) {
  RequestRate rate({{20, 40}, {1000, 1000}, 64});
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(rate.admit(source(1), 100000000 + i, 1, T0)) << i;
  EXPECT_FALSE(rate.admit(source(1), 200000000, 1, T0));
  EXPECT_FALSE(rate.admit(source(1), 200000000, 1, T0 + 49ms));
  EXPECT_TRUE(rate.admit(source(1), 200000000, 1, T0 + 50ms));
  EXPECT_FALSE(rate.admit(source(1), 200000000, 1, T0 + 50ms));
  // Another sender is untouched.
  EXPECT_TRUE(rate.admit(source(2), 200000000, 1, T0 + 50ms));
}

TEST(RequestRate, ATargetTakesAtMostItsBurstFromAllSendersTogether) {
  RequestRate rate({{20, 40}, {50, 100}, 64});
  const VelkId victim = 761709175;
  int admitted = 0;
  for (int s = 1; s <= 5; ++s) {
    for (int i = 0; i < 40; ++i) admitted += rate.admit(source(s), victim, 1, T0) ? 1 : 0;
  }
  EXPECT_EQ(admitted, 100);
  // The refused requests charged nobody: the senders still reach others.
  EXPECT_TRUE(rate.admit(source(3), 123456789, 1, T0));
  EXPECT_FALSE(rate.admit(source(1), victim, 1, T0 + 19ms));
  EXPECT_TRUE(rate.admit(source(3), victim, 1, T0 + 20ms));
}

TEST(RequestRate, ALongWakeTextCostsTheTargetMore) {
  EXPECT_EQ(RequestRate::wake_cost(0), 1);
  EXPECT_EQ(RequestRate::wake_cost(4095), 1);
  EXPECT_EQ(RequestRate::wake_cost(4096), 2);
  EXPECT_EQ(RequestRate::wake_cost(65535), 16);
  RequestRate rate({{20, 40}, {50, 40}, 64});
  const VelkId victim = 761709175;
  EXPECT_TRUE(rate.admit(source(1), victim, 16, T0));
  EXPECT_TRUE(rate.admit(source(2), victim, 16, T0));
  EXPECT_FALSE(rate.admit(source(3), victim, 16, T0));  // 8 tokens left
  EXPECT_TRUE(rate.admit(source(3), victim, 8, T0));
}

TEST(RequestRate, FullTablesForgetFullBucketsAndNeverGrowPastTheirSize) {
  RequestRate rate({{20, 40}, {50, 100}, 4});
  for (int s = 1; s <= 4; ++s) ASSERT_TRUE(rate.admit(source(s), 100000000 + s, 1, T0));
  // Full of buckets that are not full: a new sender is refused, and for a
  // second no sweep is tried again.
  EXPECT_FALSE(rate.admit(source(5), 100000009, 1, T0 + 10ms));
  EXPECT_EQ(rate.sources(), 4u);
  // Once their buckets have refilled they hold nothing worth keeping.
  EXPECT_TRUE(rate.admit(source(5), 100000009, 1, T0 + 10ms + 2s));
  EXPECT_EQ(rate.sources(), 1u);
  EXPECT_LE(rate.targets(), 4u);
}

}  // namespace
}  // namespace zantvelk
