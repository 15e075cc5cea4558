#include "server/relay/relay_workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {

RelayWorkers::RelayWorkers(std::vector<asio::any_io_executor> workers)
    : workers_(new Worker[workers.size()]), size_(workers.size()) {
  for (std::size_t i = 0; i < size_; ++i) workers_[i].executor = std::move(workers[i]);
}

RelayWorkers::Seat::~Seat() {
  if (owner_) owner_->workers_[index_].relays.fetch_sub(1, std::memory_order_relaxed);
}

const asio::any_io_executor& RelayWorkers::Seat::executor() const { return owner_->workers_[index_].executor; }

RelayWorkers::Seat RelayWorkers::take(const asio::any_io_executor& current) {
  std::size_t best = size_;
  std::size_t fewest = 0;
  for (std::size_t i = 0; i < size_; ++i) {
    const std::size_t n = workers_[i].relays.load(std::memory_order_relaxed);
    if (best == size_ || n < fewest || (n == fewest && workers_[i].executor == current)) {
      best = i;
      fewest = n;
    }
  }
  workers_[best].relays.fetch_add(1, std::memory_order_relaxed);
  return Seat(this, best);
}

std::vector<std::size_t> RelayWorkers::counts() const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < size_; ++i) out.push_back(workers_[i].relays.load(std::memory_order_relaxed));
  return out;
}

asio::awaitable<RelayOutcome> relay_on_lightest_worker(RelayWorkers* workers, ClientStream& requester,
                                                       ClientStream& joiner, RelayOptions options) {
  const auto here = co_await asio::this_coro::executor;
  if (!workers || workers->size() == 0) {
    co_return co_await relay_streams(requester, joiner, options);
  }
  auto seat = workers->take(here);
  const auto there = seat.executor();
  error_code moved = requester.move_to(there);
  if (!moved) moved = joiner.move_to(there);
  if (moved) {
    // A descriptor the other reactor refused: the relay fails before it starts.
    requester.close();
    joiner.close();
    co_return RelayOutcome{0, 0, moved};
  }
  if (there == here) co_return co_await relay_streams(requester, joiner, options);
  // The copy runs on that worker from its first system call to the closing of
  // both streams; this session waits for it here and goes on when it ends.
  auto relay = relay_streams(requester, joiner, options);
  auto on_there = asio::co_spawn(there, std::move(relay), asio::use_awaitable);
  co_return co_await std::move(on_there);
}

}  // namespace zantvelk
