#include "server/net/task_group.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A context on a thread of its own, with a group over it; the group is
// cancelled and awaited before the thread goes, as the runtime does.
class GroupOnAThread : public ::testing::Test {
 protected:
  GroupOnAThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~GroupOnAThread() override {
    group_.cancel();
    group_.wait();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  asio::io_context io_{1};
  TaskGroup group_{io_.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Sets its flag when destroyed: shows that a frame was unwound.
struct Unwound {
  std::shared_ptr<std::atomic<bool>> flag;
  ~Unwound() {
    if (flag) *flag = true;
  }
};

asio::awaitable<int> sleep_then(std::chrono::milliseconds d, int result, std::shared_ptr<std::atomic<bool>> flag) {
  const Unwound unwound{std::move(flag)};
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
  co_return result;
}

TEST_F(GroupOnAThread, WaitsForItsTasksAndHandsOverTheirResults) {
  std::promise<std::thread::id> ran_on;
  std::promise<int> result;
  group_.spawn(sleep_then(20ms, 7, nullptr), [&](std::exception_ptr e, int r) {
    ran_on.set_value(std::this_thread::get_id());
    result.set_value(e ? -1 : r);
  });
  EXPECT_EQ(group_.size(), 1u);
  EXPECT_TRUE(group_.wait_until(Clock::now() + 10s));
  EXPECT_EQ(group_.size(), 0u);
  EXPECT_EQ(result.get_future().get(), 7);
  EXPECT_EQ(ran_on.get_future().get(), thread_.get_id());
}

TEST_F(GroupOnAThread, ADeadlineThatComesFirstLeavesTheTaskRunning) {
  group_.spawn(sleep_then(10min, 0, nullptr));
  EXPECT_FALSE(group_.wait_until(Clock::now() + 20ms));
  EXPECT_EQ(group_.size(), 1u);
}

// A task waiting ten minutes ends at once, unwinding its frames, and its
// completion learns that it was cancelled.
TEST_F(GroupOnAThread, CancelEndsEveryTaskWhereItStands) {
  constexpr int TASKS = 50;
  std::vector<std::shared_ptr<std::atomic<bool>>> unwound;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < TASKS; ++i) {
    unwound.push_back(std::make_shared<std::atomic<bool>>(false));
    group_.spawn(sleep_then(10min, i, unwound.back()), [&](std::exception_ptr e, int) {
      if (e) ++cancelled;
    });
  }
  group_.cancel();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 10s));
  EXPECT_EQ(cancelled.load(), TASKS);
  for (auto& u : unwound) EXPECT_TRUE(*u);
}

// Both halves of a parallel group (as a relay's two directions) are ended.
asio::awaitable<void> two_waits(std::shared_ptr<std::atomic<int>> ended) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer a(ex, 10min), b(ex, 10min);
  auto [order, a_ec, b_ec] = co_await asio::experimental::make_parallel_group(a.async_wait(asio::deferred),
                                                                              b.async_wait(asio::deferred))
                                 .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  if (a_ec == asio::error::operation_aborted) ++*ended;
  if (b_ec == asio::error::operation_aborted) ++*ended;
}

TEST_F(GroupOnAThread, CancelReachesEveryOperationOfAParallelGroup) {
  auto ended = std::make_shared<std::atomic<int>>(0);
  group_.spawn(two_waits(ended));
  group_.cancel();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 10s));
  EXPECT_EQ(ended->load(), 2);
}

// A cancelled group starts nothing: the task never runs, and it and its
// completion are destroyed at once (what they hold is given back).
TEST_F(GroupOnAThread, NothingStartsOnceCancelled) {
  group_.cancel();
  EXPECT_TRUE(group_.cancelled());
  auto task_unwound = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(0);
  std::atomic<bool> called{false};
  group_.spawn(sleep_then(0ms, 1, task_unwound), [&called, held](std::exception_ptr, int) { called = true; });
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(group_.size(), 0u);
  EXPECT_TRUE(group_.wait_until(Clock::now() + 1s));
  EXPECT_FALSE(called);
}

// What waits without a coroutine, as the handler of a timer that owns its
// place in the group: the group counts it until the place goes, a cancel
// reaches the handler in its slot on the group's thread (which ends the wait
// here), and a cancelled group gives out no place any more.
struct HeldWait {
  TaskGroup::Hold hold;
  asio::steady_timer timer;
};

TEST_F(GroupOnAThread, AHoldCountsAsATaskUntilItGoesAndHearsTheCancel) {
  std::promise<void> waiting;
  std::promise<std::thread::id> cancelled_on;
  std::promise<bool> aborted;
  asio::post(io_, [&] {
    auto w = std::make_unique<HeldWait>(HeldWait{group_.hold(), asio::steady_timer(io_, 10min)});
    if (!w->hold) return;  // the promises stay unset: the test fails on them
    w->hold.slot().assign([&cancelled_on, timer = &w->timer](asio::cancellation_type) {
      cancelled_on.set_value(std::this_thread::get_id());
      timer->cancel();
    });
    auto& timer = w->timer;
    timer.async_wait([&aborted, w = std::move(w)](boost::system::error_code ec) mutable {
      aborted.set_value(ec == asio::error::operation_aborted);
      w.reset();  // the place goes with what it stood for
    });
    waiting.set_value();
  });
  auto is_waiting = waiting.get_future();
  ASSERT_EQ(is_waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(group_.size(), 1u);
  EXPECT_FALSE(group_.wait_until(Clock::now() + 20ms));

  group_.cancel();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 10s));
  EXPECT_EQ(group_.size(), 0u);
  auto on = cancelled_on.get_future();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(on.get(), thread_.get_id());
  EXPECT_TRUE(aborted.get_future().get());
  std::promise<bool> held_after;
  asio::post(io_, [&] { held_after.set_value(static_cast<bool>(group_.hold())); });
  EXPECT_FALSE(held_after.get_future().get());
}

// Tasks come and go from other threads while the group runs; each is counted
// once, and a cancel at any moment ends the ones still there.
TEST_F(GroupOnAThread, TasksFromManyThreads) {
  std::atomic<int> done{0};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        group_.spawn(sleep_then(std::chrono::milliseconds(i % 3), i, nullptr),
                     [&done](std::exception_ptr, int) { ++done; });
      }
    });
  }
  for (auto& s : spawners) s.join();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 20s));
  EXPECT_EQ(done.load(), 800);
  // A second round, cancelled while it waits.
  for (int i = 0; i < 10; ++i) group_.spawn(sleep_then(10min, i, nullptr));
  group_.cancel();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 10s));
}

// Spawns from other threads racing a cancel: whatever was spawned before it is
// ended, whatever comes after it never starts, and nothing is left running.
TEST_F(GroupOnAThread, ACancelRacingSpawnsFromOtherThreadsLeavesNothingRunning) {
  std::atomic<int> ended{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> spawners;
  for (int t = 0; t < 4; ++t) {
    spawners.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        group_.spawn(sleep_then(10min, i, nullptr), [&ended](std::exception_ptr, int) { ++ended; });
      }
    });
  }
  go = true;
  std::this_thread::yield();
  group_.cancel();
  for (auto& s : spawners) s.join();
  EXPECT_TRUE(group_.wait_until(Clock::now() + 20s));
  EXPECT_EQ(group_.size(), 0u);
}

}  // namespace
}  // namespace zantvelk
