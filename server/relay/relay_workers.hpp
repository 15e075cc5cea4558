#pragma once
// Where relays run. A relay's two connections arrive on whichever workers
// accepted them, and connections that come one after another (from a load
// balancer, or Velks reconnecting after a restart) are mostly accepted by the
// same worker: relays left where they were paired would all copy on one core.
// A relay instead starts on the worker that runs the fewest relays at that
// moment, and both its connections move there for the relay's whole life.

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "server/net/client_stream.hpp"
#include "server/relay/relay_copy.hpp"

namespace zantvelk {

class RelayWorkers {
 public:
  // The workers' executors, one per worker; relays run only there.
  explicit RelayWorkers(std::vector<asio::any_io_executor> workers);
  RelayWorkers(const RelayWorkers&) = delete;
  RelayWorkers& operator=(const RelayWorkers&) = delete;

  // A worker's place for one relay, given back when destroyed.
  class Seat {
   public:
    Seat(RelayWorkers* owner, std::size_t index) : owner_(owner), index_(index) {}
    Seat(Seat&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), index_(o.index_) {}
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    Seat& operator=(Seat&&) = delete;
    ~Seat();
    const asio::any_io_executor& executor() const;

   private:
    RelayWorkers* owner_;
    std::size_t index_;
  };

  // The worker with the fewest relays now; on a tie `current`, when it is one
  // of them, so that a relay moves only when that evens the load. Two relays
  // placed at the same moment may both take the same worker: the count only
  // steers, it promises no exact balance.
  Seat take(const asio::any_io_executor& current);

  std::size_t size() const { return size_; }
  // Relays running on each worker now, in worker order.
  std::vector<std::size_t> counts() const;

 private:
  struct alignas(64) Worker {  // one cache line each: the counts change on every thread
    asio::any_io_executor executor;
    std::atomic<std::size_t> relays{0};
  };
  std::unique_ptr<Worker[]> workers_;
  std::size_t size_;
};

// relay_streams on the worker `workers` picks, the caller waiting for it: both
// streams move to that worker first (no operation may be outstanding on
// either); a stream that cannot move fails the relay before it starts, and
// both are closed. Without workers the relay runs on the caller's worker, and
// both streams must be there already.
asio::awaitable<RelayOutcome> relay_on_lightest_worker(RelayWorkers* workers, ClientStream& requester,
                                                       ClientStream& joiner, RelayOptions options = {});

}  // namespace zantvelk
