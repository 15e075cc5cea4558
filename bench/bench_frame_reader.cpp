// What reading one frame costs through a FrameReader that shares the server's
// frame budget: small messages (most of what a server reads), a typical
// candidate report, and bodies that grow past the first chunk and into pages
// of their own. "plain" readers count only against the budget's total; a
// "member" reader is a server connection's, held to its source's share.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "proto/frame_reader.hpp"

namespace {

using namespace zantvelk;

std::vector<std::uint8_t> frame_of(std::size_t body) {
  std::vector<std::uint8_t> f(4 + body, 'x');
  const auto n = static_cast<std::uint32_t>(body);
  f[0] = static_cast<std::uint8_t>(n >> 24);
  f[1] = static_cast<std::uint8_t>(n >> 16);
  f[2] = static_cast<std::uint8_t>(n >> 8);
  f[3] = static_cast<std::uint8_t>(n);
  f[4] = 5;  // a PresenceQuery's type byte; the body is never decoded here
  return f;
}

// Feeds the whole frame as a socket would hand it over: each read fills what
// the reader asks for.
void read_frame(FrameReader& reader, const std::vector<std::uint8_t>& frame) {
  std::size_t at = 0;
  while (!reader.done()) {
    const auto want = reader.missing();
    if (want.empty()) break;
    const std::size_t n = std::min(want.size(), frame.size() - at);
    std::memcpy(want.data(), frame.data() + at, n);
    reader.advance(n);
    at += n;
  }
  benchmark::DoNotOptimize(reader.body().data());
  reader.reset();
}

#if __has_include("proto/frame_budget.hpp")
struct Connection final : FrameBudget::Member {
  FrameBudget::Source source() override { return FrameBudget::Source{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5}; }
  void evict_soon(FrameBudget&, FrameBudget::FrameId) override {}
  void evicted(FrameBudget&) override {}
  void stopped(FrameBudget&, FrameBudget::Stop) override {}
};

void member(benchmark::State& state) {
  FrameBudget budget(64 * 1024 * 1024);
  Connection connection;
  FrameReader reader(&budget, &connection);
  const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) read_frame(reader, frame);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
#endif

void plain(benchmark::State& state) {
  FrameBudget budget(64 * 1024 * 1024);
  FrameReader reader(&budget);
  const auto frame = frame_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) read_frame(reader, frame);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}

// A presence query, a signed registration, a typical candidate report, a body
// just past the first chunk, one past the mapping threshold, the largest.
#define ZV_SIZES Arg(20)->Arg(120)->Arg(420)->Arg(6000)->Arg(40000)->Arg(131091)
BENCHMARK(plain)->ZV_SIZES;
#if __has_include("proto/frame_budget.hpp")
BENCHMARK(member)->ZV_SIZES;
#endif

}  // namespace

BENCHMARK_MAIN();
