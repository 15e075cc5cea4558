#include "server/runtime/worker_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "server/ops/event_log.hpp"

namespace zantvelk {

void end_process_on_server_error(const boost::system::error_code& error) {
  // A broken listener fails on every worker at once: one line, from the first.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) ::pause();  // the first caller is ending the process
  }
  log::event(log::Level::error, "server_error", {{"error", error.message()}});
  log::flush_for_exit();  // what is queued is written before the process ends
  const std::string line = "server error: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(1);
}

std::size_t default_worker_count() {
  // Not hardware_concurrency(): a server pinned to a few cores would otherwise
  // run a worker for every core of the machine on them.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int n = CPU_COUNT(&cpus);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(std::size_t workers, ExitPolicy exit_policy) : exit_policy_(std::move(exit_policy)) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto context = std::make_unique<WorkerContext>();
    auto work = asio::make_work_guard(*context);
    workers_.push_back(Worker{std::move(context), std::move(work), {}});
  }
  // Threads start only once every context exists: a session may post to another worker.
  for (auto& w : workers_) w.thread = std::thread([&context = *w.context] { context.run(); });
}

WorkerPool::~WorkerPool() { stop(); }

std::vector<asio::any_io_executor> WorkerPool::executors() {
  std::vector<asio::any_io_executor> out;
  out.reserve(workers_.size());
  for (auto& w : workers_) out.push_back(w.context->get_executor());
  return out;
}

void WorkerPool::join() {
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void WorkerPool::halt() {
  for (auto& w : workers_) w.context->stop();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void WorkerPool::stop() {
  if (stopped_) return;
  stopped_ = true;
  halt();
  for (auto& w : workers_) w.work.reset();
  for (auto& w : workers_) w.context->shutdown();
}

}  // namespace zantvelk
