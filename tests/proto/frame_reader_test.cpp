#include "proto/frame_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace zantvelk {
namespace {

std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& body) {
  auto n = static_cast<std::uint32_t>(body.size());
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  f.insert(f.end(), body.begin(), body.end());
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
      {"largest accepted", {1, 0, 0, 0}, FrameReader::State::Body},
      {"one over the limit", {1, 0, 0, 1}, FrameReader::State::TooLarge},
      {"all ones", {0xff, 0xff, 0xff, 0xff}, FrameReader::State::TooLarge},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader reader;
    std::memcpy(reader.missing().data(), c.prefix.data(), 4);
    reader.advance(4);
    EXPECT_EQ(reader.state(), c.state);
    if (c.state == FrameReader::State::Body) {
      // A 16 MiB announcement does not allocate 16 MiB before the bytes come.
      EXPECT_LE(reader.missing().size(), 4096u);
      EXPECT_EQ(reader.announced(), MAX_FRAME_LEN);
    }
    if (c.state == FrameReader::State::TooLarge) {
      EXPECT_TRUE(reader.missing().empty());
    }
  }
}

}  // namespace
}  // namespace zantvelk
