// Arbitrary bytes through four frame readers that share a small budget, fed in
// pieces whose sizes the input chooses: two plain readers, and two of
// connections from two sources, with the budget's evictions run as their
// workers would. Every frame a reader completes must be exactly the bytes that
// followed its prefix; the budget must never be passed, no source may hold
// more than its share, and the budget must be whole again when the readers
// are gone; a stopped reader must stay stopped and ask for nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "proto/frame_reader.hpp"

namespace {

#define ZV_CHECK(cond)         \
  do {                         \
    if (!(cond)) std::abort(); \
  } while (0)

// A connection as the budget sees it; evictions wait until the test runs them.
struct Connection final : zantvelk::FrameBudget::Member {
  zantvelk::FrameBudget::Source from{};
  std::vector<std::pair<zantvelk::FrameBudget*, zantvelk::FrameBudget::FrameId>> posted;
  bool closed = false;
  explicit Connection(std::uint8_t source) { from[15] = source; }
  zantvelk::FrameBudget::Source source() override { return from; }
  void evict_soon(zantvelk::FrameBudget& budget, zantvelk::FrameBudget::FrameId frame) override { posted.emplace_back(&budget, frame); }
  void evicted(zantvelk::FrameBudget&) override { closed = true; }
  void stopped(zantvelk::FrameBudget&, zantvelk::FrameBudget::Stop) override {}
  void run_posted() {
    auto work = std::move(posted);
    posted.clear();
    for (auto& [budget, frame] : work) budget->evict_if_held(frame);
  }
};

// Feeds `stream` to `reader`, `piece` bytes at most per step.
void feed(zantvelk::FrameReader& reader, zantvelk::FrameBudget& budget, std::span<const std::uint8_t> stream,
          std::size_t piece) {
  std::size_t pos = 0, frame_start = 0;
  while (pos < stream.size()) {
    auto want = reader.missing();
    ZV_CHECK(budget.held() <= budget.limit());
    for (const auto& [source, bytes] : budget.heaviest(4)) ZV_CHECK(bytes <= budget.limits().source_share);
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
  // A share of a quarter and a reserve of an eighth, so that the inputs' few
  // kilobytes reach both.
  budget.set_limits({limit, limit / 4, limit / 8});
  const std::size_t quarter = rest.size() / 4;
  {
    zantvelk::FrameReader first(&budget), second(&budget);
    Connection a(1), b(2);
    zantvelk::FrameReader third(&budget, &a), fourth(&budget, &b);
    feed(first, budget, rest.first(quarter), piece);
    feed(third, budget, rest.subspan(quarter, quarter), piece);
    feed(second, budget, rest.subspan(2 * quarter, quarter), piece);
    feed(fourth, budget, rest.subspan(3 * quarter), piece);
    // Evictions run on the victims' workers, later: a frame finished since is
    // left alone, and a connection is closed only while its frame is held.
    a.run_posted();
    b.run_posted();
    ZV_CHECK(!a.closed || third.holds_bytes());
    ZV_CHECK(!b.closed || fourth.holds_bytes());
  }
  ZV_CHECK(budget.held() == 0);
  ZV_CHECK(budget.heaviest(4).empty());
  return 0;
}
