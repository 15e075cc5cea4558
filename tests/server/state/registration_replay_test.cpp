#include "server/state/registration_replay.hpp"

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using Mono = RegistrationReplay::MonoClock;

// A table with a 300-second window and clocks the test moves by hand: the wall
// clock in seconds and the monotonic clock, moved together unless a case says.
class RegistrationReplayTest : public ::testing::Test {
 protected:
  bool accept(VelkId id, std::uint64_t timestamp) { return table.accept(id, timestamp, wall, mono); }
  void pass(std::chrono::seconds d) {
    wall += static_cast<std::uint64_t>(d.count());
    mono += d;
  }

  static constexpr VelkId A = 111111111, B = 222222222;
  std::uint64_t wall = 1'700'000'000;
  Mono::time_point mono = Mono::time_point{} + 1000h;
  RegistrationReplay table{300s};
};

TEST_F(RegistrationReplayTest, OnlyANewerTimestampOfTheSameIdPasses) {
  EXPECT_TRUE(accept(A, wall));
  EXPECT_FALSE(accept(A, wall));       // the same signed message again
  EXPECT_FALSE(accept(A, wall - 10));  // older, though within the window
  EXPECT_TRUE(accept(B, wall));        // another ID has its own
  EXPECT_TRUE(accept(A, wall + 1));    // the next second
  EXPECT_FALSE(accept(A, wall + 1));
  EXPECT_EQ(table.remembered(), 2u);
}

TEST_F(RegistrationReplayTest, ForgetsATimestampOnlyOnceItCanNoLongerPassTheWindow) {
  // Signed 300 s ahead: it passes the window until the wall clock is more than
  // 300 s past it, 600 s from now, and is remembered that long.
  const std::uint64_t ahead = wall + 300;
  EXPECT_TRUE(accept(A, ahead));
  pass(600s);
  EXPECT_FALSE(accept(A, ahead));
  EXPECT_EQ(table.remembered(), 1u);
  pass(2s);  // expiry counts whole seconds and is never early: up to two late
  EXPECT_TRUE(accept(B, wall));  // any call expires what is due
  EXPECT_EQ(table.remembered(), 1u);
  EXPECT_EQ(table.queued(), 1u);
}

TEST_F(RegistrationReplayTest, ExpiryCostsOnlyWhatExpiresAndSkipsSupersededRecords) {
  const std::uint64_t t0 = wall;
  EXPECT_TRUE(accept(A, t0));
  pass(100s);
  EXPECT_TRUE(accept(A, t0 + 100));  // a newer one; the first record is stale
  EXPECT_TRUE(accept(B, t0 + 100));
  EXPECT_EQ(table.queued(), 3u);
  pass(502s);  // the first record's turn: stale, dropped; A stays remembered
  EXPECT_FALSE(accept(A, t0 + 100));
  EXPECT_EQ(table.queued(), 2u);
  EXPECT_EQ(table.remembered(), 2u);
  pass(100s);  // both later ones are due
  EXPECT_TRUE(accept(A, wall));
  EXPECT_EQ(table.remembered(), 1u);
  EXPECT_EQ(table.queued(), 1u);
}

TEST_F(RegistrationReplayTest, WallClockSetBackKeepsWhatCouldPassAgain) {
  const std::uint64_t t = wall;
  EXPECT_TRUE(accept(A, t));
  // Twice the window of monotonic time, but the wall clock was set back by as
  // much: t is fresh again and must stay refused.
  mono += 602s;
  EXPECT_FALSE(accept(A, t));
  EXPECT_EQ(table.queued(), 1u);  // looked at, and kept for another round
  EXPECT_EQ(table.remembered(), 1u);
}

TEST(RegistrationReplayCapacity, FullTableEvictsTheOldestButKeepsItsProtection) {
  RegistrationReplay table(300s, 4);
  const std::uint64_t wall = 1'700'000'000;
  const auto mono = Mono::time_point{} + 1000h;
  for (VelkId id = 100000001; id <= 100000004; ++id) EXPECT_TRUE(table.accept(id, wall - 5, wall, mono));
  EXPECT_TRUE(table.accept(100000005, wall, wall, mono));  // evicts 100000001
  EXPECT_EQ(table.remembered(), 4u);
  EXPECT_EQ(table.queued(), 4u);
  // The evicted registration is still refused, through its bucket's floor ...
  EXPECT_FALSE(table.accept(100000001, wall - 5, wall, mono));
  // ... while the same Velk signing afresh is accepted.
  EXPECT_TRUE(table.accept(100000001, wall - 4, wall, mono));
  // A flood of fresh IDs never grows the table past its capacity, and none of
  // what it had to evict can come back, whatever its ID.
  for (VelkId id = 200000000; id < 200001000; ++id) table.accept(id, wall, wall, mono);
  EXPECT_EQ(table.remembered(), 4u);
  EXPECT_EQ(table.queued(), 4u);
  for (VelkId id = 200000000; id < 200001000; ++id) EXPECT_FALSE(table.accept(id, wall, wall, mono)) << id;
  // A Velk with a correct clock is not held back by a flood signed at the same
  // clock: its next second is newer than anything evicted.
  EXPECT_TRUE(table.accept(300000000, wall + 1, wall + 1, mono));
}

}  // namespace
}  // namespace zantvelk
