#pragma once
// The runtime every connection runs on: N workers, each one single-threaded
// io_context with a thread of its own and the groups of the tasks it runs. A
// connection is started by one worker and lives there (see start_accepting),
// so its coroutine needs no strand and its completions never wake another
// thread; a relay moves both its connections to one worker for its whole life
// (see RelayWorkers). Start-up and the in-process test server build the same
// pool.

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "server/net/task_group.hpp"

namespace zantvelk {

namespace asio = boost::asio;

// A single-threaded io_context whose services can be shut down ahead of its
// destruction (see Worker::shut_down).
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  using asio::io_context::shutdown;
};

// One thread, its event loop and the tasks it owns, in two groups: `services`
// (listeners, the UDP service, loops of the server's own such as a cluster
// node's heartbeat) and `connections` (sessions, relays, and the errands done
// for them, such as a cluster node's deliveries and its bucket's writes as
// sessions end). A graceful stop ends the first at once and lets the second
// drain.
class Worker {
 public:
  Worker();  // the thread starts with start()
  ~Worker();  // halt() and shut_down()
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }
  TaskGroup& services() { return services_; }
  TaskGroup& connections() { return connections_; }

  void start();
  // The loop returns and the thread is joined; what is pending stays, and
  // other threads may still post here (nothing runs it any more).
  void halt();
  // Destroys what is still pending (handlers, frames). After halt(), and for
  // every worker of a process before any worker is destroyed: a frame
  // destroyed on one may still hold a socket or timer of another.
  void shut_down();

 private:
  WorkerContext context_;
  // After the context: destroyed before it, once its shutdown has destroyed
  // every frame that could still leave them.
  TaskGroup services_;
  TaskGroup connections_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool shut_down_ = false;
};

// One worker per logical processor this process may run on (its CPU affinity;
// at least one).
std::size_t default_worker_count();

class WorkerPool {
 public:
  // Starts `workers` threads (at least one), each running its own context.
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();  // halt(), then shut_down()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t size() const { return workers_.size(); }
  Worker& worker(std::size_t i) { return *workers_[i]; }
  asio::io_context& context(std::size_t i) { return workers_[i]->context(); }
  std::vector<asio::any_io_executor> executors();
  // Each worker's groups, in the workers' order.
  std::vector<TaskGroup*> services();
  std::vector<TaskGroup*> connections();

  // See Worker.
  void halt();
  void shut_down();

 private:
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace zantvelk
