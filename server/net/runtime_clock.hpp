#pragma once
// The monotonic clock every time rule of the server reads (the registered
// loop's windows, the hand-overs' deadlines, the read deadlines, the UDP
// grants and sessions, the replay table, a cluster's liveness), and the timer
// that waits on it. Time is passed in: the rules take their `now` from here,
// never from std::chrono::steady_clock.
//
// In production it is the steady clock: a relaxed load and a branch more per
// reading. A test may freeze it (ManualClock) and move it by hand, to hit a
// boundary exactly (just before, just after) instead of sleeping past it. A
// move is noticed by timers already waiting: once the clock may be moved,
// their waits are cut into short real-time slices (RuntimeWaitTraits), after
// each of which the timer reads the clock again.

#include <atomic>
#include <chrono>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>

namespace zantvelk {

namespace clock_state {
using Rep = std::chrono::steady_clock::duration::rep;
inline std::atomic<bool> manual{false};   // frozen: `frozen` is the time
inline std::atomic<bool> movable{false};  // a ManualClock has existed in this process
inline std::atomic<Rep> frozen{0};        // ticks since the steady clock's epoch
inline std::atomic<Rep> offset{0};        // added to the steady clock once thawed
}  // namespace clock_state

struct RuntimeClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<RuntimeClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    if (clock_state::manual.load(std::memory_order_acquire)) [[unlikely]] {
      return time_point(duration(clock_state::frozen.load(std::memory_order_acquire)));
    }
    return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                      duration(clock_state::offset.load(std::memory_order_relaxed)));
  }
};

using MonoClock = RuntimeClock;

// How long a timer on the runtime clock lets its reactor sleep: as long as it
// has to or, once the clock may be moved, at most one slice.
struct RuntimeWaitTraits {
  static constexpr std::chrono::milliseconds MOVABLE_SLICE{5};

  static RuntimeClock::duration to_wait_duration(const RuntimeClock::duration& d) {
    if (clock_state::movable.load(std::memory_order_relaxed) && d > MOVABLE_SLICE) [[unlikely]] {
      return MOVABLE_SLICE;
    }
    return d;
  }
  static RuntimeClock::duration to_wait_duration(const RuntimeClock::time_point& t) {
    const auto now = RuntimeClock::now();
    if (t <= now) return RuntimeClock::duration::zero();
    return to_wait_duration(t - now);  // `now` is past the clock's epoch: no overflow
  }
};

using RuntimeTimer = boost::asio::basic_waitable_timer<RuntimeClock, RuntimeWaitTraits>;

// The same timer bound to a worker's own executor type instead of a
// type-erased one: 8 bytes of executor instead of 48 in the timer and in
// every wait on it. For the timers that idle sessions hold for days.
using WorkerTimer =
    boost::asio::basic_waitable_timer<RuntimeClock, RuntimeWaitTraits, boost::asio::io_context::executor_type>;

// Freezes the runtime clock for as long as it lives (one at a time, made
// before the server whose time it moves); the clock then moves only by
// advance(). When it goes the clock runs on from where it stood, so it never
// goes back. For tests.
class ManualClock {
 public:
  ManualClock() {
    clock_state::movable.store(true, std::memory_order_relaxed);
    clock_state::frozen.store(RuntimeClock::now().time_since_epoch().count(), std::memory_order_release);
    clock_state::manual.store(true, std::memory_order_release);
  }
  ~ManualClock() {
    const auto frozen = clock_state::frozen.load(std::memory_order_acquire);
    const auto real = std::chrono::steady_clock::now().time_since_epoch().count();
    clock_state::offset.store(frozen - real, std::memory_order_relaxed);
    clock_state::manual.store(false, std::memory_order_release);
  }
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  void advance(RuntimeClock::duration d) { clock_state::frozen.fetch_add(d.count(), std::memory_order_acq_rel); }
  RuntimeClock::time_point now() const { return RuntimeClock::now(); }
};

}  // namespace zantvelk
