// What the registration replay table costs: heap bytes when it is full, the
// time of one accepted registration at that size, and what is left once its
// entries have expired; then a flood of fresh keys signing ahead of the clock
// beside Velks with a correct clock.
//
//   bench_registration_replay
//
// Fills a table with REGISTRATION_REPLAY_CAPACITY distinct Velk IDs (as a
// flood of fresh keys would), keeps flooding past the capacity, then lets
// everything expire. The flood: 7000 fresh keys a second signing at the
// clock + 280 s for 60 s (420 000), with 100 Velks a second signing at the
// clock during it and for 60 s after, on clocks the program moves itself.
// Heap figures are malloc's own (mallinfo2), so they count what the table
// asked for, not the program around it.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "server/state/registration_replay.hpp"

using namespace zantvelk;
using namespace std::chrono_literals;

namespace {

std::size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

PublicKey key_of(std::size_t n) {
  PublicKey k{};
  std::memcpy(k.data(), &n, sizeof n);
  return k;
}

const PublicKey KEY = key_of(0);

void flood_beside_correct_clocks(std::size_t capacity) {
  using Mono = RegistrationReplay::MonoClock;
  constexpr int FLOOD_PER_S = 7000, CORRECT_PER_S = 100, FLOOD_S = 60, AFTER_S = 60;
  std::uint64_t wall = 1'700'000'000;
  auto mono = Mono::time_point{} + 1000h;
  const std::size_t base = heap_in_use();
  RegistrationReplay table(300s, capacity);
  std::size_t flood_accepted = 0, during = 0, after = 0, peak = 0;
  VelkId next = 100000000;
  const auto t0 = std::chrono::steady_clock::now();
  for (int second = 0; second < FLOOD_S + AFTER_S; ++second, ++wall, mono += 1s) {
    std::size_t correct = 0;
    for (int i = 0; i < FLOOD_PER_S; ++i) {
      if (second < FLOOD_S) flood_accepted += table.accept(next, key_of(next), wall + 280, wall, mono) ? 1 : 0;
      ++next;
      if (i % (FLOOD_PER_S / CORRECT_PER_S) == 0) {
        correct += table.accept(next, key_of(next), wall, wall, mono) ? 1 : 0;
        ++next;
      }
    }
    (second < FLOOD_S ? during : after) += correct;
    peak = std::max(peak, heap_in_use() - base);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("capacity %zu, flood of %d fresh keys at +280 s over %d s: %zu accepted, remembered %zu at the end, heap peak %.1f MiB\n",
              capacity, FLOOD_PER_S * FLOOD_S, FLOOD_S, flood_accepted, table.remembered(), peak / 1048576.0);
  std::printf("correct clocks: %zu of %d accepted during the flood, %zu of %d in the %d s after (%.2f s to run)\n",
              during, CORRECT_PER_S * FLOOD_S, after, CORRECT_PER_S * AFTER_S, AFTER_S, seconds);
}

}  // namespace

int main() {
  using Mono = RegistrationReplay::MonoClock;
  const std::uint64_t wall = 1'700'000'000;
  auto mono = Mono::time_point{} + 1000h;
  const std::size_t base = heap_in_use();
  std::size_t accepted = 0;
  {
    RegistrationReplay table(300s);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < REGISTRATION_REPLAY_CAPACITY; ++i) {
      accepted += table.accept(static_cast<VelkId>(100000000 + i), KEY, wall, wall, mono) ? 1 : 0;
    }
    const double fill_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(REGISTRATION_REPLAY_CAPACITY);
    const std::size_t full = heap_in_use() - base;
    std::printf("capacity %zu registrations: %zu accepted, heap %.1f MiB (%.1f bytes each), %.0f ns per accept\n",
                REGISTRATION_REPLAY_CAPACITY, accepted, full / 1048576.0,
                static_cast<double>(full) / static_cast<double>(REGISTRATION_REPLAY_CAPACITY), fill_ns);

    // As many again past the capacity: each evicts the oldest.
    const auto t1 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < REGISTRATION_REPLAY_CAPACITY; ++i) {
      table.accept(static_cast<VelkId>(200000000 + i), KEY, wall + 1, wall, mono);
    }
    const double evict_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() /
        static_cast<double>(REGISTRATION_REPLAY_CAPACITY);
    std::printf("past the capacity: remembered %zu, heap %.1f MiB, %.0f ns per accept with eviction\n",
                table.remembered(), (heap_in_use() - base) / 1048576.0, evict_ns);

    // Everything expires; the registrations that follow purge it, a bounded
    // step each.
    mono += 700s;
    const auto t2 = std::chrono::steady_clock::now();
    std::size_t calls = 0;
    double slowest_us = 0;
    for (VelkId id = 300000000; table.remembered() > calls + 1 && calls < 10000; ++id, ++calls) {
      const auto c0 = std::chrono::steady_clock::now();
      table.accept(id, KEY, wall + 700, wall + 700, mono);
      slowest_us = std::max(
          slowest_us, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - c0).count());
    }
    const double purge_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count();
    std::printf("after expiry: %zu registrations purged it in %.1f ms (slowest %.0f us), remembered %zu, heap %.2f MiB\n",
                calls, purge_ms, slowest_us, table.remembered(), (heap_in_use() - base) / 1048576.0);
  }
  flood_beside_correct_clocks(REGISTRATION_REPLAY_CAPACITY);
  // Half the capacity: the same flood overflows it.
  flood_beside_correct_clocks(REGISTRATION_REPLAY_CAPACITY / 2);
  return 0;
}
