#include "proto/frame_budget.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "proto/frame_reader.hpp"

namespace zantvelk {
namespace {

// A connection as the budget sees it: evictions are queued like posts to its
// worker and run when the test says so.
struct FakeConnection final : FrameBudget::Member {
  FrameBudget::Source from{};
  std::vector<std::pair<FrameBudget*, FrameBudget::FrameId>> posted;
  bool closed = false;
  std::optional<FrameBudget::Stop> stop;

  explicit FakeConnection(std::uint8_t source) { from[15] = source; }
  FrameBudget::Source source() override { return from; }
  void evict_soon(FrameBudget& budget, FrameBudget::FrameId frame) override { posted.emplace_back(&budget, frame); }
  void evicted(FrameBudget&) override { closed = true; }
  void stopped(FrameBudget&, FrameBudget::Stop why) override { stop = why; }
  // What its worker runs next.
  void run_posted() {
    auto work = std::move(posted);
    for (auto& [budget, frame] : work) budget->evict_if_held(frame);
  }
};

// One connection with its reader.
struct Reading {
  FakeConnection conn;
  FrameReader reader;
  Reading(FrameBudget& budget, std::uint8_t source) : conn(source), reader(&budget, &conn) {}
};

void announce(FrameReader& reader, std::uint32_t n) {
  const std::uint8_t prefix[] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::memcpy(reader.missing().data(), prefix, 4);
  reader.advance(4);
}

// Feeds up to `n` body bytes; how many the reader took before it stopped.
std::size_t fill(FrameReader& reader, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto want = reader.missing();
    if (want.empty()) break;
    const std::size_t k = std::min(want.size(), n - got);
    std::memset(want.data(), 'x', k);
    reader.advance(k);
    got += k;
  }
  return got;
}

constexpr std::size_t BODY = 64 * 1024;  // the frames of these tests: 64 KiB bodies

// Room for 16 such frames; a source may hold 4 of them, the reserve is one.
FrameBudget::Limits sixteen_frames() { return {16 * BODY, 4 * BODY, BODY}; }

TEST(FrameBudget, ASourceHoldsAtMostItsShareAndOthersAreUntouched) {
  FrameBudget budget(1);
  budget.set_limits(sixteen_frames());
  std::vector<std::unique_ptr<Reading>> a, b;
  for (int i = 0; i < 5; ++i) {
    a.push_back(std::make_unique<Reading>(budget, 1));
    announce(a.back()->reader, BODY);
    fill(a.back()->reader, BODY - 1);
  }
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(a[i]->reader.done()) << i;
  // The fifth would pass the share: it stops, holding nothing, and only it.
  EXPECT_TRUE(a[4]->reader.over_budget());
  EXPECT_EQ(a[4]->conn.stop, FrameBudget::Stop::share);
  EXPECT_EQ(budget.held_by(a[0]->conn.from), 4 * BODY);
  for (int i = 0; i < 4; ++i) {
    b.push_back(std::make_unique<Reading>(budget, 2));
    announce(b.back()->reader, BODY);
    EXPECT_EQ(fill(b.back()->reader, BODY), BODY) << i;
    EXPECT_TRUE(b.back()->reader.complete());
  }
  // Nobody was evicted; finished and dropped frames give everything back.
  for (auto& r : a) EXPECT_TRUE(r->conn.posted.empty());
  a.clear();
  b.clear();
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_TRUE(budget.heaviest(4).empty());
}

TEST(FrameBudget, UnderPressureTheHeaviestSourcesLargestOldestFrameIsEvictedNotTheNewcomer) {
  FrameBudget budget(1);
  budget.set_limits({11 * BODY, 4 * BODY, BODY});  // pressure above 10 frames
  std::vector<std::unique_ptr<Reading>> held;
  auto hold = [&](std::uint8_t source, std::size_t body) {
    held.push_back(std::make_unique<Reading>(budget, source));
    announce(held.back()->reader, static_cast<std::uint32_t>(body));
    fill(held.back()->reader, body - 1);
    return !held.back()->reader.done();
  };
  // Source 1 holds three and a half frames (its largest: the 1st, 2nd and
  // 4th); a fifth would pass its share. Sources 2 and 3 hold three each.
  EXPECT_TRUE(hold(1, BODY));
  EXPECT_TRUE(hold(1, BODY));
  EXPECT_TRUE(hold(1, BODY / 2));
  EXPECT_TRUE(hold(1, BODY));
  EXPECT_FALSE(hold(1, BODY));
  EXPECT_EQ(held.back()->conn.stop, FrameBudget::Stop::share);
  held.pop_back();
  for (std::uint8_t source : {2, 3}) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(hold(source, BODY));
  }
  for (auto& r : held) ASSERT_TRUE(r->conn.posted.empty());

  // A newcomer from a fourth source grows past 10 frames: it goes on, and
  // source 1, the heaviest, loses its oldest full frame.
  Reading newcomer(budget, 4);
  announce(newcomer.reader, BODY);
  EXPECT_EQ(fill(newcomer.reader, BODY), BODY);
  EXPECT_TRUE(newcomer.reader.complete());
  std::size_t evicting = 0;
  for (auto& r : held) evicting += r->conn.posted.size();
  EXPECT_EQ(evicting, 1u);
  ASSERT_EQ(held[0]->conn.posted.size(), 1u);
  // The eviction runs on the victim's own worker: it closes the connection.
  held[0]->conn.run_posted();
  EXPECT_TRUE(held[0]->conn.closed);
  EXPECT_FALSE(held[1]->conn.closed);
  const auto source1 = held[0]->conn.from;
  held[0].reset();  // its session ends and gives the frame back
  EXPECT_EQ(budget.held_by(source1), 2 * BODY + BODY / 2);
}

TEST(FrameBudget, AnEvictedFrameFinishedBeforeItsWorkerGetsToItStaysOpen) {
  FrameBudget budget(1);
  budget.set_limits({3 * BODY, 3 * BODY, BODY});
  Reading heavy(budget, 1), second(budget, 1), newcomer(budget, 2);
  announce(heavy.reader, BODY);
  fill(heavy.reader, BODY - 1);
  announce(second.reader, BODY);
  fill(second.reader, BODY - 1);
  announce(newcomer.reader, BODY);
  EXPECT_EQ(fill(newcomer.reader, BODY), BODY);  // presses: the heavy source's oldest is chosen
  ASSERT_EQ(heavy.conn.posted.size(), 1u);
  EXPECT_TRUE(second.conn.posted.empty());
  fill(heavy.reader, 1);  // but its last byte comes first
  ASSERT_TRUE(heavy.reader.complete());
  heavy.reader.reset();
  heavy.conn.run_posted();
  EXPECT_FALSE(heavy.conn.closed);
}

TEST(FrameBudget, TheHeaviestSourceItselfIsStoppedUnderPressure) {
  FrameBudget budget(1);
  budget.set_limits({7 * BODY + BODY / 2, 8 * BODY, 2 * BODY});  // pressure above 5.5 frames
  std::vector<std::unique_ptr<Reading>> a;
  for (int i = 0; i < 6; ++i) {
    a.push_back(std::make_unique<Reading>(budget, 1));
    announce(a.back()->reader, BODY);
    fill(a.back()->reader, BODY - 1);
  }
  // Five fit; the sixth's growth would press, and its source is the heaviest
  // (the only one): it stops, and nobody is evicted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(a[i]->reader.done()) << i;
  EXPECT_TRUE(a[5]->reader.over_budget());
  EXPECT_EQ(a[5]->conn.stop, FrameBudget::Stop::pressure);
  for (auto& r : a) EXPECT_TRUE(r->conn.posted.empty());
}

TEST(FrameBudget, FirstChunksUseTheReserveAndPressTheHeaviestSource) {
  FrameBudget budget(1);
  budget.set_limits({4 * BODY, 4 * BODY, BODY});
  // One source fills everything but the reserve.
  std::vector<std::unique_ptr<Reading>> a;
  for (int i = 0; i < 3; ++i) {
    a.push_back(std::make_unique<Reading>(budget, 1));
    announce(a.back()->reader, BODY);
    fill(a.back()->reader, BODY - 1);
    ASSERT_FALSE(a.back()->reader.done());
  }
  // First chunks of ordinary messages, from anywhere, fill the reserve at
  // once, and the first of them has the heaviest source's oldest frame evicted.
  std::vector<std::unique_ptr<Reading>> small;
  for (int i = 0; i < static_cast<int>(BODY / FIRST_BODY_CHUNK); ++i) {
    small.push_back(std::make_unique<Reading>(budget, static_cast<std::uint8_t>(10 + i % 3)));
    announce(small.back()->reader, FIRST_BODY_CHUNK);
    EXPECT_EQ(fill(small.back()->reader, FIRST_BODY_CHUNK), FIRST_BODY_CHUNK) << i;
  }
  EXPECT_EQ(budget.held(), 4 * BODY);
  EXPECT_EQ(a[0]->conn.posted.size(), 1u);
  EXPECT_TRUE(a[1]->conn.posted.empty());
  EXPECT_TRUE(a[2]->conn.posted.empty());
}

}  // namespace
}  // namespace zantvelk
