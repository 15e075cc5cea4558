#pragma once
// The load generator's harness: a pool of event loops (one per thread), loopback
// source addresses so that thousands of connections stay under the server's
// per-address limit, connections to the server, latency statistics and the
// figures a scenario reports.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/client_stream.hpp"
#include "tools/velk_connection.hpp"
#include "tools/velk_failure.hpp"

namespace zantvelk::bench {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

// One event loop per thread. Each connection lives on one loop, so it needs no strand.
class LoopPool {
 public:
  explicit LoopPool(std::size_t threads);
  // Stops; the loops themselves are left to the end of the process (see stop()).
  ~LoopPool();
  // Stops every loop and joins its thread; afterwards I/O objects of the pool may
  // be destroyed on the calling thread. Coroutines still suspended then (after a
  // time-out) may hold I/O objects of several loops, which no order of destroying
  // the loops could release safely, so the loops are never destroyed: each
  // scenario runs once per process, right before it exits.
  void stop();
  LoopPool(const LoopPool&) = delete;
  LoopPool& operator=(const LoopPool&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::io_context& loop(std::size_t i) { return *loops_[i % loops_.size()]; }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Counts finished tasks; the driving thread waits for all of them, or a deadline.
class Countdown {
 public:
  explicit Countdown(std::size_t count) : left_(count) {}
  void done();
  // True when every task finished before `deadline`.
  bool wait_until(Clock::time_point deadline);
  std::size_t left();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t left_;
};

// The server must be on loopback: the load generator never sends elsewhere.
// Of a name with both, the IPv4 address (the server's default listens on IPv4).
Result<tcp::endpoint, velk::Failure> resolve_loopback(const std::string& host, std::uint16_t port);
bool is_loopback(const asio::ip::address& address);

// Connection k comes from 127.10.x.y, CONNECTIONS_PER_SOURCE connections per
// address, cycling through SOURCE_COUNT addresses (all on the loopback interface).
inline constexpr std::size_t CONNECTIONS_PER_SOURCE = 48;
inline constexpr std::size_t SOURCE_COUNT = 250 * 8;
asio::ip::address_v4 source_address(std::size_t connection_index);

// Where the scenarios' connections go: the server's address and, with --tls,
// the dialer that makes each connection's handshake and checks the certificate
// (null: plain TCP).
struct ServerTarget {
  tcp::endpoint endpoint;
  std::shared_ptr<const velk::ServerDialer> tls;
};

// A plain TCP connection to `server`, bound to the source address of
// `connection_index` when the server is on IPv4 loopback.
asio::awaitable<Result<ClientStream, velk::Failure>> connect_server(tcp::endpoint server, std::size_t connection_index,
                                                                    std::chrono::milliseconds timeout);
// The same to the server of `target`, then with TLS its handshake, all within
// `timeout`.
asio::awaitable<Result<ClientStream, velk::Failure>> connect_server(const ServerTarget& target,
                                                                    std::size_t connection_index,
                                                                    std::chrono::milliseconds timeout);

struct Figure {
  std::string name;
  double value = 0;
  std::string unit;
};

void print_figure(const Figure& f);

// Latencies in microseconds; percentiles by nearest rank.
struct LatencyStats {
  std::vector<std::uint32_t> micros;
  double percentile_ms(double p);
};

// Prints "progress: NAME done/total" to stderr about once a second while a long
// run goes on; stops when destroyed.
class Progress {
 public:
  Progress(std::string name, std::size_t total, const std::atomic<std::size_t>& done);
  ~Progress();

 private:
  std::string name_;
  std::size_t total_;
  const std::atomic<std::size_t>& done_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zantvelk::bench
