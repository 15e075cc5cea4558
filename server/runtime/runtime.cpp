#include "server/runtime/runtime.hpp"

#include <future>

#include <boost/asio/post.hpp>

namespace zantvelk {

void StopLatch::request(const StopRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (request_) return;
    request_ = request;
  }
  came_.notify_all();
}

StopRequest StopLatch::wait() {
  std::unique_lock lock(mutex_);
  came_.wait(lock, [this] { return request_.has_value(); });
  return *request_;
}

std::optional<StopRequest> StopLatch::requested() {
  std::lock_guard lock(mutex_);
  return request_;
}

Runtime::Runtime(std::size_t workers) : pool_(workers) {
  udp_.start();
  control_.start();
}

Runtime::~Runtime() { end(); }

void Runtime::settle() {
  // Two rounds: a handler running at the call may post one more (a spawn's
  // first step), which the second round's turn comes after.
  for (int round = 0; round < 2; ++round) {
    for (Worker* w : all_workers()) {
      std::promise<void> ran;
      asio::post(w->executor(), [&ran] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
}

std::vector<Worker*> Runtime::all_workers() {
  std::vector<Worker*> all;
  for (std::size_t i = 0; i < pool_.size(); ++i) all.push_back(&pool_.worker(i));
  all.push_back(&udp_);
  all.push_back(&control_);
  return all;
}

void Runtime::end_services() {
  // Cancelled everywhere first, then awaited: they end side by side.
  for (Worker* w : all_workers()) {
    if (w != &control_) w->services().cancel();
  }
  for (Worker* w : all_workers()) {
    if (w != &control_) w->services().wait();
  }
}

bool Runtime::drain_connections(std::chrono::steady_clock::time_point deadline) {
  for (Worker* w : all_workers()) {
    if (!w->connections().wait_until(deadline)) return false;
  }
  return true;
}

void Runtime::end_connections() {
  for (Worker* w : all_workers()) w->connections().cancel();
  for (Worker* w : all_workers()) w->connections().wait();
}

void Runtime::end(const std::function<void()>& let_go) {
  if (ended_) return;
  ended_ = true;
  end_services();
  end_connections();
  control_.services().cancel();
  control_.services().wait();
  // Every task has ended. The threads go; then what other threads may still
  // post into the contexts lets go (nothing runs there any more); then what
  // is still pending on any context (posted wake-ups, a late reply) is
  // destroyed, with every context's services shut down before any context is.
  blocking_.join();
  auto all = all_workers();
  for (Worker* w : all) w->context().stop();
  for (Worker* w : all) w->halt();
  if (let_go) let_go();
  for (Worker* w : all) w->shut_down();
}

}  // namespace zantvelk
