#include "server/state/registration_replay.hpp"

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using Mono = RegistrationReplay::MonoClock;

// A table with a 300-second window and clocks the test moves by hand: the wall
// clock in seconds and the monotonic clock, moved together unless a case says.
// Distinct keys; only their first bytes matter to the table.
PublicKey key_of(std::uint8_t n) {
  PublicKey k{};
  k.fill(n);
  return k;
}
const PublicKey KEY = key_of(1);

class RegistrationReplayTest : public ::testing::Test {
 protected:
  bool accept(VelkId id, std::uint64_t timestamp, const PublicKey& key = KEY) {
    return table.accept(id, key, timestamp, wall, mono);
  }
  bool fresh(VelkId id, std::uint64_t timestamp, const PublicKey& key = KEY) {
    return table.fresh(id, key, timestamp, wall, mono);
  }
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

TEST_F(RegistrationReplayTest, EachKeyOfAnIdHasItsOwnNewestTimestamp) {
  const PublicKey other = key_of(2);
  EXPECT_TRUE(accept(A, wall + 299, other));  // another key that derives the same ID
  EXPECT_TRUE(accept(A, wall));               // the first key is not held back by it
  EXPECT_FALSE(accept(A, wall));
  EXPECT_FALSE(accept(A, wall + 299, other));
  EXPECT_TRUE(accept(A, wall + 1));
  EXPECT_EQ(table.remembered(), 2u);
}

TEST_F(RegistrationReplayTest, FreshLooksWithoutSpending) {
  EXPECT_TRUE(fresh(A, wall));
  EXPECT_TRUE(fresh(A, wall));
  EXPECT_EQ(table.remembered(), 0u);
  EXPECT_TRUE(accept(A, wall));
  EXPECT_FALSE(fresh(A, wall));
  EXPECT_TRUE(fresh(A, wall + 1));
}

TEST_F(RegistrationReplayTest, RefusesEveryTimestampBeforeTheStart) {
  const std::uint64_t start = wall;
  table.refuse_before(start - 1);
  EXPECT_FALSE(accept(A, start - 2));
  EXPECT_FALSE(fresh(B, start - 300));
  EXPECT_TRUE(accept(A, start - 1));
  EXPECT_TRUE(accept(B, start + 300));
  table.refuse_before(start - 10);  // never lowered
  EXPECT_FALSE(fresh(111111112, start - 2));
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
  for (VelkId id = 100000001; id <= 100000004; ++id) EXPECT_TRUE(table.accept(id, KEY, wall - 5, wall, mono));
  EXPECT_TRUE(table.accept(100000005, KEY, wall, wall, mono));  // evicts 100000001
  EXPECT_EQ(table.remembered(), 4u);
  EXPECT_EQ(table.queued(), 4u);
  // The evicted registration is still refused, through its bucket's floor ...
  EXPECT_FALSE(table.accept(100000001, KEY, wall - 5, wall, mono));
  // ... while the same Velk signing afresh is accepted.
  EXPECT_TRUE(table.accept(100000001, KEY, wall - 4, wall, mono));
  // A flood of fresh IDs never grows the table past its capacity, and none of
  // what it had to evict can come back, whatever its ID, as long as it was
  // signed the skew and a second behind the clock of its eviction or earlier.
  const std::uint64_t flood = wall - REGISTRATION_REPLAY_SKEW - 1;
  for (VelkId id = 200000000; id < 200001000; ++id) table.accept(id, KEY, flood, wall, mono);
  EXPECT_EQ(table.remembered(), 4u);
  EXPECT_EQ(table.queued(), 4u);
  for (VelkId id = 200000000; id < 200001000; ++id) EXPECT_FALSE(table.accept(id, KEY, flood, wall, mono)) << id;
  // A Velk with a correct clock is not held back by a flood signed at the same
  // clock: its next second is newer than anything evicted.
  EXPECT_TRUE(table.accept(300000000, KEY, wall + 1, wall + 1, mono));
}

// One bucket, so that every eviction raises the floor every signer meets.
TEST(RegistrationReplayCapacity, FloodSignedAheadNeverRaisesAFloorAboveTheClockMinusTheSkew) {
  RegistrationReplay table(300s, 8, 1);
  std::uint64_t wall = 1'700'000'000;
  auto mono = Mono::time_point{} + 1000h;
  const VelkId early = 100000000;
  const std::uint64_t early_signed = wall - 10;
  ASSERT_TRUE(table.accept(early, KEY, early_signed, wall, mono));  // a Velk before the flood
  VelkId next = 200000000;
  for (int second = 0; second < 60; ++second, ++wall, mono += 1s) {
    // Fresh keys signing as far ahead as the window lets them overflow the table
    // every second ...
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(table.accept(next++, KEY, wall + 280, wall, mono));
    // ... and a Velk whose clock is right, or the skew behind, still comes in.
    EXPECT_TRUE(table.accept(next++, KEY, wall, wall, mono)) << second;
    EXPECT_TRUE(table.accept(next++, KEY, wall - REGISTRATION_REPLAY_SKEW, wall, mono)) << second;
  }
  EXPECT_EQ(table.remembered(), 8u);
  // The floor is at the clock of the last eviction minus the skew and a second:
  // a timestamp there is refused, one second later passes.
  const std::uint64_t last_eviction = wall - 1;
  const std::uint64_t floor = last_eviction - REGISTRATION_REPLAY_SKEW - 1;
  EXPECT_FALSE(table.fresh(next, KEY, floor, wall, mono));
  EXPECT_TRUE(table.fresh(next, KEY, floor + 1, wall, mono));
  // The early Velk, evicted long after it signed, keeps its protection ...
  EXPECT_FALSE(table.accept(early, KEY, early_signed, wall, mono));
  // ... and what the flood signed ahead loses its own above the floor.
  EXPECT_TRUE(table.accept(200000000, KEY, wall - 60 + 280, wall, mono));
}

TEST(RegistrationReplayCapacity, WhatASignerSpentDoesNotHoldBackAnotherKeyOfTheSameId) {
  RegistrationReplay table(300s, 2, 1);
  const std::uint64_t wall = 1'700'000'000;
  const auto mono = Mono::time_point{} + 1000h;
  const VelkId id = 123456789;
  const PublicKey owner = key_of(1), other = key_of(2);
  ASSERT_TRUE(table.accept(id, other, wall + 299, wall, mono));
  EXPECT_TRUE(table.accept(id, owner, wall, wall, mono));  // the owner's own newest is what counts
  EXPECT_FALSE(table.accept(id, other, wall + 299, wall, mono));
  EXPECT_FALSE(table.accept(id, owner, wall, wall, mono));
  EXPECT_EQ(table.remembered(), 2u);
  // Evicted by another Velk, the far-ahead timestamp of the other key raises
  // the (only) floor no higher than the clock minus the skew and a second.
  ASSERT_TRUE(table.accept(222222222, owner, wall, wall, mono));
  EXPECT_TRUE(table.accept(id, other, wall - REGISTRATION_REPLAY_SKEW, wall, mono));
}

}  // namespace
}  // namespace zantvelk
