/*
 * Posts small tasks to a pool's contexts and compares the ids of the threads that ran them; the
 * default worker count is checked against the CPU affinity mask.
 */
#include "server/runtime/worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace zantvelk {
namespace {

// The thread that runs work posted to `executor`.
std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> id;
  // Capturing `id` by reference holds only because the `get()` below blocks until the task has
  // run; called from the executor's sole thread, it would wait forever.
  asio::post(executor, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(WorkerPoolTest, EachWorkerRunsOnAThreadOfItsOwn) {
  WorkerPool pool(3);
  ASSERT_EQ(pool.size(), 3u);
  std::vector<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) threads.push_back(thread_of(pool.context(i).get_executor()));
  // A set drops duplicates: two workers sharing a thread would leave 2 ids, not 3.
  EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 3u);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0);
  // The same worker always runs on the same thread.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(thread_of(pool.context(i).get_executor()), threads[i]);
}

TEST(WorkerPoolTest, OneWorkerPerProcessorThisProcessMayUse) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // Pid 0 means the calling thread; pinned to 2 of 8 processors, it expects 2.
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&cpus)));
}

TEST(WorkerPoolTest, ZeroWorkersStillServes) {
  WorkerPool pool(0);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_NE(thread_of(pool.context(0).get_executor()), std::this_thread::get_id());
}

}  // namespace
}  // namespace zantvelk
