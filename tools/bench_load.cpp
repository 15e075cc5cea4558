#include "tools/bench_load.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <netinet/in.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk::bench {

using velk::ExitCode;
using velk::Failure;

LoopPool::LoopPool(std::size_t threads) {
  // `loop(i)` takes its index modulo the number of loops, so there must be at least one.
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps `run()` from returning while its loop has no work, as is the case before the
    // first coroutine is spawned.
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
  for (auto& loop : loops_) threads_.emplace_back([l = loop.get()] { l->run(); });
}

void LoopPool::stop() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    // The destructor calls `stop()` again after an explicit call; threads already joined are
    // skipped.
    if (t.joinable()) t.join();
  }
}

LoopPool::~LoopPool() {
  stop();
  guards_.clear();
  // Deliberately left (see stop()), and held for the rest of the process from
  // here, so that a leak checker sees them kept rather than lost.
  static auto* kept = new std::vector<asio::io_context*>;
  for (auto& loop : loops_) kept->push_back(loop.release());
}

void Countdown::done() {
  std::lock_guard lock(mutex_);
  // Calls beyond the count are ignored rather than wrapping below zero, and waiters are woken just
  // on the step from 1 to 0.
  if (left_ > 0 && --left_ == 0) cv_.notify_all();
}

bool Countdown::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [&] { return left_ == 0; });
}

std::size_t Countdown::left() {
  std::lock_guard lock(mutex_);
  return left_;
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

Result<tcp::endpoint, Failure> resolve_loopback(const std::string& host, std::uint16_t port) {
  asio::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (ec || results.empty()) {
    return Failure{ExitCode::Unreachable, "cannot resolve " + host + ": " + (ec ? ec.message() : "no address")};
  }
  for (const auto& r : results) {
    if (!is_loopback(r.endpoint().address())) {
      return Failure{ExitCode::Usage, "refusing non-loopback target " + r.endpoint().address().to_string() +
                                          ": the load generator only runs against 127.0.0.0/8 or ::1"};
    }
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) return r.endpoint();
  }
  return results.begin()->endpoint();
}

asio::ip::address_v4 source_address(std::size_t connection_index) {
  std::size_t s = (connection_index / CONNECTIONS_PER_SOURCE) % SOURCE_COUNT;
  return asio::ip::address_v4({127, 10, static_cast<unsigned char>(s / 250),
                               static_cast<unsigned char>(s % 250 + 1)});
}

namespace {

asio::awaitable<Result<tcp::socket, Failure>> connect_socket(tcp::endpoint server, std::size_t connection_index,
                                                             std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  error_code ec;
  socket.open(server.protocol(), ec);
  if (!ec && server.address().is_v4()) {
    // Let connect() pick the port for the whole 4-tuple, so that each source
    // address is not limited to one ephemeral range.
    int one = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket.bind(tcp::endpoint(source_address(connection_index), 0), ec);
  }
  if (ec) co_return Failure{ExitCode::Unreachable, "cannot open a socket: " + ec.message()};

  asio::steady_timer timer(ex, timeout);
  auto [order, cec, tec] = co_await asio::experimental::make_parallel_group(
                               socket.async_connect(server, asio::deferred), timer.async_wait(asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) co_return Failure{ExitCode::TimedOut, "timed out connecting"};
  if (cec) co_return Failure{ExitCode::Unreachable, "cannot connect: " + cec.message()};
  socket.set_option(tcp::no_delay(true), ec);
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<ClientStream, Failure>> connect_server(tcp::endpoint server, std::size_t connection_index,
                                                              std::chrono::milliseconds timeout) {
  auto socket = co_await connect_socket(server, connection_index, timeout);
  if (!socket) co_return socket.error();
  co_return ClientStream(std::move(*socket));
}

asio::awaitable<Result<ClientStream, Failure>> connect_server(const ServerTarget& target,
                                                              std::size_t connection_index,
                                                              std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto socket = co_await connect_socket(target.endpoint, connection_index, timeout);
  if (!socket) co_return socket.error();
  if (!target.tls) co_return ClientStream(std::move(*socket));
  co_return co_await target.tls->secure(std::move(*socket), deadline);
}

void print_figure(const Figure& f) {
  std::printf("%s %.1f %s\n", f.name.c_str(), f.value, f.unit.c_str());
  std::fflush(stdout);
}

double LatencyStats::percentile_ms(double p) {
  if (micros.empty()) return 0;
  // Sorts in place, so the samples lose their order of arrival. With 5 samples, p50 gives rank
  // ceil(2.5) = 3, the middle one, and p99 gives rank 5; the clamp keeps p = 0 at rank 1.
  std::sort(micros.begin(), micros.end());
  auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(micros.size())));
  rank = std::clamp<std::size_t>(rank, 1, micros.size());
  return micros[rank - 1] / 1000.0;
}

Progress::Progress(std::string name, std::size_t total, const std::atomic<std::size_t>& done)
    : name_(std::move(name)), total_(total), done_(done) {
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    auto start = Clock::now();
    while (!cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; })) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
      std::fprintf(stderr, "progress: %s %zu/%zu (%llds)\n", name_.c_str(), done_.load(), total_,
                   static_cast<long long>(secs));
    }
  });
}

Progress::~Progress() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the thread cannot test `stop_`, miss the notification and then sleep
    // for another second.
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

}  // namespace zantvelk::bench
