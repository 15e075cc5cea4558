#pragma once
// What the load generator's scenarios share: connection indexes, the error
// tally, registered target Velks that answer brokerings and join relays, a
// driver for one-shot operations with rate and latency, and the byte transfer
// of the relay and its direct baseline. Each scenario is a file of its own
// (tools/bench_<scenario>.cpp).

#include <array>
#include <functional>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/packet.hpp"
#include "tools/bench_load.hpp"
#include "tools/bench_scenarios.hpp"
#include "tools/velk_failure.hpp"
#include "tools/velk_identity.hpp"
#include "tools/velk_pipe.hpp"

namespace zantvelk::bench {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;
using velk::ExitCode;
using velk::Failure;
using velk::VelkIdentity;

inline constexpr std::chrono::milliseconds ANSWER_LIMIT = 10s;
inline constexpr std::size_t SEND_CHUNK = 64 * 1024;

// Every connection of the process gets the next index, so source addresses rotate
// evenly whichever scenario opens them.
std::size_t next_connection_index();

double seconds_between(Clock::time_point a, Clock::time_point b);
std::uint32_t micros_since(Clock::time_point t0);

// Counts failures and keeps the first one's text for the report.
class ErrorTally {
 public:
  void add(const std::string& text) {
    if (count_.fetch_add(1) == 0) {
      std::lock_guard lock(mutex_);
      first_ = text;
    }
  }
  std::size_t count() const { return count_.load(); }
  std::string first() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  void report(const std::string& scenario) {
    print_figure({scenario + ".errors", static_cast<double>(count()), "count"});
    std::lock_guard lock(mutex_);
    if (!first_.empty()) std::fprintf(stderr, "%s: first error: %s\n", scenario.c_str(), first_.c_str());
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::string first_;
};

std::vector<VelkIdentity> make_identities(std::size_t n);

// The server of a run as its connections reach it.
inline ServerTarget target_of(const BenchSettings& s) { return ServerTarget{s.server, s.tls}; }

// Connects, registers with `reg` and waits for the RegisterAck.
asio::awaitable<Result<ClientStream, Failure>> register_velk(const ServerTarget& server, const Packet& reg);

// Waits until `flag` is set or `deadline` passes; polls, since the flag is set
// from another thread once for the whole run.
asio::awaitable<bool> wait_flag(const std::atomic<bool>& flag, Clock::time_point deadline);

// Reads until end of stream; the count of bytes, or the error.
template <class Stream>
asio::awaitable<Result<std::uint64_t, error_code>> drain(Stream& stream) {
  std::array<std::uint8_t, SEND_CHUNK> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    total += n;
    if (ec == asio::error::eof) co_return total;
    if (ec) co_return ec;
  }
}

// SEND_CHUNK bytes of a fixed pattern.
const std::vector<std::uint8_t>& payload_chunk();

// ---------------------------------------------------------------- targets

// Registered Velks that answer brokering at once and join every relay they are
// invited to, reading the relayed bytes until end of stream.
struct TargetRun {
  ServerTarget server;
  std::string relay_key;
  std::vector<VelkId> ids;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sunk_bytes{0};
  ErrorTally errors;
  Countdown running;
  explicit TargetRun(std::size_t n) : running(n) {}
};

// Registers `n` targets on the loops of `pool` and serves them until
// stop_targets; nothing when any registration failed (its error is on stderr).
std::shared_ptr<TargetRun> start_targets(LoopPool& pool, const BenchSettings& s, std::size_t n,
                                         Clock::time_point deadline);
void stop_targets(const std::shared_ptr<TargetRun>& t);

// ---------------------------------------------------------------- one-shot operations

struct OpRun {
  ServerTarget server;
  std::string relay_key;
  std::size_t total = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<std::size_t> answered{0};
  std::vector<std::uint32_t> micros;  // slot i written only by the worker that took i
  std::vector<std::uint8_t> ok;       // likewise (not vector<bool>: its bits share words)
  ErrorTally errors;
  Countdown workers;
  Clock::time_point deadline;
  std::vector<VelkId> ids;
  OpRun(std::size_t n, std::size_t w) : total(n), micros(n), ok(n), workers(w) {}

  LatencyStats latencies() const {
    LatencyStats st;
    for (std::size_t i = 0; i < total; ++i) {
      if (ok[i]) st.micros.push_back(micros[i]);
    }
    return st;
  }
};

using Operation = asio::awaitable<Result<void, Failure>> (*)(OpRun&, std::size_t);

// Runs `op` `s.count` times with `s.concurrency` in flight; prints rate and latency.
int run_operations(LoopPool& pool, const BenchSettings& s, const std::string& name, Operation op,
                   std::vector<VelkId> ids, Clock::time_point deadline);

// ---------------------------------------------------------------- byte transfer

// K senders that wait for a common start, send `bytes` each, end their sending
// side and wait for the far end to close. Shared by the relay and its baseline.
struct TransferRun {
  std::size_t bytes = 0;
  std::atomic<bool> go{false};
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> sent_ok{0};
  std::atomic<std::uint64_t> bytes_sent{0};
  ErrorTally errors;
  Countdown senders;
  Countdown prepared;  // counts down once per sender, ready or failed
  Clock::time_point deadline;
  // s.pairs senders of s.bytes each, all done by `until`.
  TransferRun(const BenchSettings& s, Clock::time_point until)
      : bytes(s.bytes), senders(s.pairs), prepared(s.pairs), deadline(until) {}
  // A sender that cannot get ready says why and no longer holds up the start.
  void not_ready(const std::string& why) {
    errors.add(why);
    prepared.done();
  }
};

template <class Stream>
asio::awaitable<void> send_and_wait(const std::shared_ptr<TransferRun>& run, Stream& stream) {
  run->ready.fetch_add(1);
  run->prepared.done();
  if (!co_await wait_flag(run->go, run->deadline)) co_return;
  const auto& chunk = payload_chunk();
  std::size_t left = run->bytes;
  while (left > 0) {
    std::size_t n = std::min(left, chunk.size());
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), n), as_tuple(use_awaitable));
    if (ec) {
      run->errors.add("send: " + ec.message());
      co_return;
    }
    left -= written;
  }
  error_code shut_ec;
  if constexpr (std::is_same_v<Stream, ClientStream>) {
    std::tie(shut_ec) = co_await stream.async_shutdown_send(as_tuple(use_awaitable));
  } else {
    stream.shutdown(asio::ip::tcp::socket::shutdown_send, shut_ec);
    if (shut_ec == asio::error::not_connected) shut_ec = {};  // the peer is gone already: nothing to tell
  }
  if (auto ec = shut_ec) {
    run->errors.add("shutdown: " + ec.message());
    co_return;
  }
  // The far end closes once it has read everything; only then is the transfer done.
  auto rest = co_await drain(stream);
  if (!rest) {
    run->errors.add("waiting for the far end: " + rest.error().message());
    co_return;
  }
  run->bytes_sent.fetch_add(run->bytes);
  run->sent_ok.fetch_add(1);
}

// Lets the senders go once all are ready, waits for them and prints the figures;
// `received` gives the bytes the far ends read.
int run_prepared_transfer(const std::string& name, const std::shared_ptr<TransferRun>& run, std::size_t pairs,
                          Clock::time_point setup_start, const std::function<std::uint64_t()>& received);

}  // namespace zantvelk::bench
