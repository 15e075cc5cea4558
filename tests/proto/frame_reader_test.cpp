#include "proto/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zantvelk {
namespace {

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> f(4 + body.size());
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), f.begin() + 4);
  return f;
}

// Feeds `input` to the reader in pieces of at most `piece` bytes, always asking
// it what it lacks; collects the complete bodies.
std::vector<std::vector<std::uint8_t>> feed(const std::vector<std::uint8_t>& input, std::size_t split_at,
                                            std::size_t piece) {
  FrameReader reader;
  std::vector<std::vector<std::uint8_t>> out;
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto want = reader.missing();
    std::size_t limit = pos < split_at ? split_at - pos : piece;
    std::size_t n = std::min({want.size(), input.size() - pos, limit});
    std::memcpy(want.data(), input.data() + pos, n);
    reader.advance(n);
    pos += n;
    if (reader.complete()) {
      out.emplace_back(reader.body().begin(), reader.body().end());
      reader.reset();
    }
  }
  return out;
}

TEST(FrameReader, SplitAtEveryBytePositionGivesTheSameFrames) {
  std::vector<std::vector<std::uint8_t>> bodies = {{9}, {8, 0, 3, 'a', 'b', 'c'}, {}, std::vector<std::uint8_t>(5000, 7)};
  std::vector<std::uint8_t> input;
  for (auto& b : bodies) {
    auto f = frame(b);
    input.insert(input.end(), f.begin(), f.end());
  }
  for (std::size_t split = 0; split <= input.size(); ++split) {
    SCOPED_TRACE(split);
    EXPECT_EQ(feed(input, split, input.size()), bodies);
  }
  EXPECT_EQ(feed(input, 0, 1), bodies);  // one byte at a time
}

TEST(FrameReader, NeverAsksForBytesPastTheFrame) {
  FrameReader reader;
  EXPECT_EQ(reader.missing().size(), 4u);
  std::uint8_t prefix[] = {0, 0, 0, 3};
  std::memcpy(reader.missing().data(), prefix, 2);
  reader.advance(2);
  EXPECT_EQ(reader.missing().size(), 2u);
  std::memcpy(reader.missing().data(), prefix + 2, 2);
  reader.advance(2);
  EXPECT_EQ(reader.missing().size(), 3u);
  reader.advance(1);
  EXPECT_EQ(reader.missing().size(), 2u);
}

TEST(FrameReader, LimitsAndMemoryFollowWhatArrived) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> prefix;
    FrameReader::State state;
  } cases[] = {
      {"empty body", {0, 0, 0, 0}, FrameReader::State::Complete},
      {"largest message body", {0, 2, 0, 0x13}, FrameReader::State::Body},
      {"one over any message body", {0, 2, 0, 0x14}, FrameReader::State::TooLarge},
      {"MAX_FRAME_LEN", {1, 0, 0, 0}, FrameReader::State::TooLarge},
      {"one over MAX_FRAME_LEN", {1, 0, 0, 1}, FrameReader::State::TooLarge},
      {"all ones", {0xff, 0xff, 0xff, 0xff}, FrameReader::State::TooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::memcpy(reader.missing().data(), c.prefix.data(), 4);
    reader.advance(4);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == FrameReader::State::Body) {
      // The largest announcement does not allocate its body before the bytes come.
      EXPECT_LE(reader.missing().size(), 4096u);
      EXPECT_EQ(reader.announced(), MAX_BODY_LEN);
    }
    if (c.state == FrameReader::State::TooLarge) {
      EXPECT_TRUE(reader.missing().empty());
    }
  }
}

// Fills the body of the frame `reader` is on, as far as it lets itself grow.
std::size_t fill_body(FrameReader& reader, std::size_t up_to) {
  std::size_t got = 0;
  while (got < up_to) {
    auto want = reader.missing();
    if (want.empty()) break;
    const std::size_t n = std::min(want.size(), up_to - got);
    std::memset(want.data(), 'x', n);
    reader.advance(n);
    got += n;
  }
  return got;
}

void announce(FrameReader& reader, std::uint32_t n) {
  const std::uint8_t prefix[] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  std::memcpy(reader.missing().data(), prefix, 4);
  reader.advance(4);
}

TEST(FrameReader, SharedBudgetStopsTheReaderThatWouldPassIt) {
  FrameBudget budget(200 * 1024);
  FrameReader first(&budget), second(&budget);
  announce(first, MAX_BODY_LEN);
  announce(second, MAX_BODY_LEN);
  // The first takes what it needs for a whole largest body.
  EXPECT_EQ(fill_body(first, MAX_BODY_LEN - 1), MAX_BODY_LEN - 1);
  EXPECT_GE(budget.held(), MAX_BODY_LEN - 1);
  // The second cannot grow past what is left: it stops, holding nothing, and
  // stays stopped after a reset (its stream is mid-frame).
  EXPECT_LT(fill_body(second, MAX_BODY_LEN - 1), MAX_BODY_LEN - 1);
  EXPECT_TRUE(second.over_budget());
  EXPECT_TRUE(second.done());
  EXPECT_TRUE(second.missing().empty());
  second.reset();
  EXPECT_TRUE(second.over_budget());
  // The first completes, and a finished frame gives its bytes back.
  fill_body(first, 1);
  ASSERT_TRUE(first.complete());
  EXPECT_EQ(first.body().size(), MAX_BODY_LEN);
  first.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(FrameReader, MappedAndHeapBodiesKeepTheirBytesAcrossGrowth) {
  // Bodies below, at and across the size where they move into pages of their own.
  for (std::uint32_t n : {1u, 4096u, 4097u, 16384u, 16385u, 70000u, static_cast<std::uint32_t>(MAX_BODY_LEN)}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> body(n);
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto got = feed(frame(body), 0, 1000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], body);
  }
}

}  // namespace
}  // namespace zantvelk
