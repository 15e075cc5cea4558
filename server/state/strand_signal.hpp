#pragma once
// A wake-up that any thread may raise for a waiter that lives on one strand.
// The waiter awaits `timer()`; `notify()` cancels that wait on the waiter's own
// strand. A notify with no wait pending does nothing, so a waiter must look at
// its condition before every wait, within the same run on its strand.
//
// Used instead of a receive on Asio 1.81's experimental channels: cancelling a
// waiting receive there leaves a buffered channel in a broken state.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include "server/net/runtime_clock.hpp"

namespace zantvelk {

class StrandSignal : public std::enable_shared_from_this<StrandSignal> {
 public:
  explicit StrandSignal(const boost::asio::any_io_executor& strand) : timer_(strand) {
    timer_.expires_at(RuntimeTimer::time_point::max());
  }

  // Only on the waiter's strand. On the runtime clock, so that a deadline set
  // on it is one a test can move to.
  RuntimeTimer& timer() { return timer_; }

  // From any thread.
  void notify() {
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  RuntimeTimer timer_;
};

}  // namespace zantvelk
