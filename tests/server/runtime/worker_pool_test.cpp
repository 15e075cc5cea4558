/*
 * Checks how WorkerPool maps workers to threads, how many it creates and what it does with a
 * server error. Tests post work to a worker's context and wait for it, which also shows that the
 * workers run as soon as the pool is constructed. Most pools get a handler that receives the
 * error; the one built without a handler ends the process and is therefore exercised in a death
 * test.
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
  // The posted lambda refers to this local, which stays alive because get() blocks until the value
  // is set. Calling this from the worker being asked would deadlock, as its thread would wait for
  // itself.
  std::promise<std::thread::id> id;
  asio::post(executor, [&id] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(WorkerPoolTest, EachWorkerRunsOnAThreadOfItsOwn) {
  WorkerPool pool(3, [](const boost::system::error_code&) {});
  ASSERT_EQ(pool.size(), 3u);
  std::vector<std::thread::id> threads;
  for (std::size_t i = 0; i < 3; ++i) threads.push_back(thread_of(pool.context(i).get_executor()));
  EXPECT_EQ(std::set(threads.begin(), threads.end()).size(), 3u);
  EXPECT_EQ(std::count(threads.begin(), threads.end(), std::this_thread::get_id()), 0);
  // The same worker always runs on the same thread.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(thread_of(pool.context(i).get_executor()), threads[i]);
}

TEST(WorkerPoolTest, OneWorkerPerProcessorThisProcessMayUse) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  // The affinity mask can hold fewer processors than the machine has, for example under a
  // restricted CPU set.
  ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
  EXPECT_EQ(default_worker_count(), static_cast<std::size_t>(CPU_COUNT(&cpus)));
}

TEST(WorkerPoolTest, ExitPolicyDecidesWhatAServerErrorDoes) {
  boost::system::error_code seen;
  // `seen` is read straight after server_error returns, so the handler has to run within that
  // call, not later on a worker.
  WorkerPool pool(1, [&seen](const boost::system::error_code& ec) { seen = ec; });
  pool.server_error(boost::system::error_code(EBADF, boost::system::system_category()));
  EXPECT_EQ(seen.value(), EBADF);
}

// The production policy: the line, then the process ends at once with code 1,
// whatever other threads are doing; workers failing together still print one line.
TEST(WorkerPoolDeathTest, ServerErrorEndsTheProcessWithOneLine) {
  // The long sleeps keep one worker and the main thread busy, so an exit that waited for them
  // would be slow. The anchored pattern leaves no room for a second line from the other failing
  // worker.
  EXPECT_EXIT(
      {
        WorkerPool pool(3);
        const boost::system::error_code broken(EBADF, boost::system::system_category());
        asio::post(pool.context(0), [] { std::this_thread::sleep_for(std::chrono::seconds(10)); });
        asio::post(pool.context(1), [&] { pool.server_error(broken); });
        asio::post(pool.context(2), [&] { pool.server_error(broken); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(1), "^server error: Bad file descriptor\n$");
}

TEST(WorkerPoolTest, ZeroWorkersStillServes) {
  // A count of zero is raised to one, so context(0) exists and has a thread.
  WorkerPool pool(0, [](const boost::system::error_code&) {});
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_NE(thread_of(pool.context(0).get_executor()), std::this_thread::get_id());
}

}  // namespace
}  // namespace zantvelk
