/*
 * Runs one event loop per worker thread and tears them all down in two phases. The pool builds
 * every worker, then starts the threads; the work guard keeps an idle loop from returning.
 * Teardown first stops and joins every thread, then destroys what is still pending, so no handler
 * runs while frames are being destroyed.
 */
#include "server/runtime/worker_pool.hpp"

#include <sched.h>

namespace zantvelk {

Worker::Worker()
    : services_(context_.get_executor()),
      connections_(context_.get_executor()),
      work_(asio::make_work_guard(context_)) {}

Worker::~Worker() {
  halt();
  shut_down();
}

void Worker::start() {
  // The check makes a second call harmless: assigning over a joinable std::thread would terminate
  // the process.
  if (!thread_.joinable()) thread_ = std::thread([this] { context_.run(); });
}

void Worker::halt() {
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

void Worker::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  work_.reset();
  context_.shutdown();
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
  // Reached when the affinity call fails or reports no processor; hardware_concurrency() may
  // itself return 0 for unknown.
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

WorkerPool::WorkerPool(std::size_t workers) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  // Threads start only once every context exists: a session may post to another worker.
  for (auto& w : workers_) w->start();
}

WorkerPool::~WorkerPool() {
  halt();
  shut_down();
}

std::vector<asio::any_io_executor> WorkerPool::executors() {
  std::vector<asio::any_io_executor> out;
  out.reserve(workers_.size());
  for (auto& w : workers_) out.push_back(w->executor());
  return out;
}

std::vector<TaskGroup*> WorkerPool::services() {
  std::vector<TaskGroup*> out;
  for (auto& w : workers_) out.push_back(&w->services());
  return out;
}

std::vector<TaskGroup*> WorkerPool::connections() {
  std::vector<TaskGroup*> out;
  for (auto& w : workers_) out.push_back(&w->connections());
  return out;
}

void WorkerPool::halt() {
  // Stop every loop before joining the first, so the workers wind down together rather than one
  // after another.
  for (auto& w : workers_) w->context().stop();
  for (auto& w : workers_) w->halt();
}

void WorkerPool::shut_down() {
  for (auto& w : workers_) w->shut_down();
}

}  // namespace zantvelk
