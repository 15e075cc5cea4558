// Arbitrary bytes through two frame readers that share a small budget, fed in
// pieces whose sizes the input chooses. Every frame a reader completes must be
// exactly the bytes that followed its prefix; the budget must never be passed
// and must be whole again when the readers are gone; a stopped reader must stay
// stopped and ask for nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "proto/frame_reader.hpp"

namespace {

#define ZV_CHECK(cond)         \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// Feeds `stream` to `reader`, `piece` bytes at most per step.
void feed(zantvelk::FrameReader& reader, zantvelk::FrameBudget& budget, std::span<const std::uint8_t> stream,
          std::size_t piece) {
  std::size_t pos = 0, frame_start = 0;
  while (pos < stream.size()) {
    auto want = reader.missing();
    ZV_CHECK(budget.held() <= budget.limit());
    if (reader.done()) {
      if (reader.complete()) {
        const auto body = reader.body();
        ZV_CHECK(body.size() == reader.announced());
        ZV_CHECK(frame_start + 4 + body.size() == pos);
        ZV_CHECK(std::equal(body.begin(), body.end(), stream.begin() + static_cast<long>(frame_start + 4)));
        ZV_CHECK(body.size() <= zantvelk::MAX_BODY_LEN);
      }
      const bool stopped = reader.over_budget();
      if (reader.too_large()) ZV_CHECK(reader.announced() > zantvelk::MAX_BODY_LEN);
      reader.reset();
      if (stopped) {
        ZV_CHECK(reader.over_budget() && reader.missing().empty());
        return;
      }
      frame_start = pos;
      continue;
    }
    ZV_CHECK(!want.empty());
    const std::size_t n = std::min({want.size(), stream.size() - pos, piece});
    std::memcpy(want.data(), stream.data() + pos, n);
    reader.advance(n);
    pos += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{data[0]} * 97 + 1;
  const std::size_t limit = std::size_t{data[1]} * 1024;
  const std::span<const std::uint8_t> rest(data + 2, size - 2);
  zantvelk::FrameBudget budget(limit);
  {
    zantvelk::FrameReader first(&budget), second(&budget);
    feed(first, budget, rest.first(rest.size() / 2), piece);
    feed(second, budget, rest.subspan(rest.size() / 2), piece);
  }
  ZV_CHECK(budget.held() == 0);
  return 0;
}
