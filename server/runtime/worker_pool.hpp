#pragma once
// The runtime every connection runs on: N workers, each one single-threaded
// io_context with a thread of its own. A connection is started by one worker
// and lives there (see start_accepting), so its coroutine needs no strand and
// its completions never wake another thread; a relay moves both its
// connections to one worker for its whole life (see RelayWorkers). Start-up and the in-process test
// server build the same pool.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

namespace zantvelk {

namespace asio = boost::asio;

// A single-threaded io_context whose services can be shut down ahead of its
// destruction (see WorkerPool::stop).
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// What happens once accepting has failed for good.
using ExitPolicy = std::function<void(const boost::system::error_code&)>;

// The server's own end: the "server error: " line on standard error, then the
// process ends at once with exit code 1. Nothing is torn down first: frames
// suspended on one worker hold objects of another (a target's queue sender, a
// handed-over socket), so destroying the workers in turn could crash on the way
// out and turn exit code 1 into a signal.
[[noreturn]] void end_process_on_server_error(const boost::system::error_code& error);

// One worker per logical processor this process may run on (its CPU affinity;
// at least one).
std::size_t default_worker_count();

class WorkerPool {
 public:
  // Starts `workers` threads (at least one), each running its own context.
  explicit WorkerPool(std::size_t workers, ExitPolicy exit_policy = end_process_on_server_error);
  ~WorkerPool();  // stop(), then the contexts are destroyed
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  asio::io_context& context(std::size_t i) { return *workers_[i].context; }
  std::vector<asio::any_io_executor> executors();

  // Blocks until the workers end: for the server's main thread, which has
  // nothing left to do once they serve (the process ends through the exit policy).
  void join();

  // Accepting has failed for good: applies the exit policy.
  void server_error(const boost::system::error_code& error) { exit_policy_(error); }

  // Stops every worker, joins the threads, then shuts down every context's
  // services before any context is destroyed: a frame destroyed on one worker
  // may still hold a socket or timer of another. Idempotent.
  void stop();
  // Only the first half of stop(): the workers return and are joined, and the
  // contexts stay up, so other threads may still post into them (nothing
  // runs there any more) until stop() shuts them down.
  void halt();

 private:
  struct Worker {
    std::unique_ptr<WorkerContext> context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  };
  std::vector<Worker> workers_;
  ExitPolicy exit_policy_;
  bool stopped_ = false;
};

}  // namespace zantvelk
