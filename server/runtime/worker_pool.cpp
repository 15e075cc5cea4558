#include "server/runtime/worker_pool.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace zantvelk {

void end_process_on_server_error(const boost::system::error_code& error) {
  const std::string line = "server error: " + error.message() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  ::_exit(1);
}

std::size_t default_worker_count() {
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
  // Threads start only once every context exists: a worker may deal work to another.
  for (auto& w : workers_) w.thread = std::thread([&context = *w.context] { context.run(); });
}

WorkerPool::~WorkerPool() { stop(); }

asio::any_io_executor WorkerPool::deal() {
  const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i].context->get_executor();
}

void WorkerPool::stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& w : workers_) w.context->stop();
  for (auto& w : workers_) {
    if (w.thread.joinable()) w.thread.join();
  }
  for (auto& w : workers_) w.work.reset();
  for (auto& w : workers_) w.context->shutdown();
}

}  // namespace zantvelk
