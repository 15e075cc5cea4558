// What the operator's hooks cost on a hot path: an event with the log off (the
// default), a counter and a gauge, a relay's bytes counted as they pass, and an
// event with the log on (formatting and queueing on the calling thread; the
// writer runs on its own).

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/ops/road_events.hpp"

namespace zantvelk {
namespace {

const boost::asio::ip::tcp::endpoint PEER(boost::asio::ip::make_address("203.0.113.5"), 40112);

void BM_EventLogOff(benchmark::State& state) {
  std::uint32_t velk = 761709175;
  for (auto _ : state) {
    benchmark::DoNotOptimize(velk);
    log::event(log::Level::info, "registered", {{"velk", velk}, {"peer", PEER}, {"gen", 7}});
  }
}
BENCHMARK(BM_EventLogOff);

void BM_Counter(benchmark::State& state) {
  for (auto _ : state) metrics::count(metrics::Series::udp_forwarded);
  benchmark::DoNotOptimize(metrics::value(metrics::Series::udp_forwarded));
}
BENCHMARK(BM_Counter)->Threads(1)->Threads(8);

void BM_GaugeHold(benchmark::State& state) {
  for (auto _ : state) {
    metrics::GaugeHold hold(metrics::Series::relays_active);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_GaugeHold);

// What a relay pays per chunk it moves (32 KiB spliced, or 8 KiB copied): the
// server's record of the relay told of it through the meter interface.
void BM_RelayMeter(benchmark::State& state) {
  boost::asio::io_context io;
  int fds[2][2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds[0]);
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds[1]);
  ClientStream::TcpSocket a(io), b(io);
  a.assign(boost::asio::ip::tcp::v4(), fds[0][0]);
  b.assign(boost::asio::ip::tcp::v4(), fds[1][0]);
  ClientStream requester(std::move(a)), joiner(std::move(b));
  const SessionToken token{};
  {
    RoadEvents events;  // the operator's view, as the server wires it
    Relay record(events, requester, joiner, token);
    RelayMeter* meter = &record;
    for (auto _ : state) {
      benchmark::DoNotOptimize(meter);  // an indirect call, as in the relay engine
      meter->relayed(RelayDirection::up, 32768);
      benchmark::ClobberMemory();
    }
    record.ended(0, 0, {});
  }
  ::close(fds[0][1]);
  ::close(fds[1][1]);
}
BENCHMARK(BM_RelayMeter);

double process_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Lines to /dev/null, one at a time as events come: "Time" is the caller's cost;
// "process_ns_per_line" adds the writer thread's (formatting, the write, its
// wake-ups), measured over the whole process until every line is out.
void BM_EventLogOn(benchmark::State& state) {
  log::Options options;
  options.level = log::Level::info;
  options.path = "/dev/null";
  log::start(options);
  const double cpu_before = process_cpu_ns();
  std::uint32_t velk = 761709175;
  std::int64_t lines = 0;
  for (auto _ : state) {
    log::event(log::Level::info, "registered", {{"velk", velk}, {"peer", PEER}, {"gen", 7}});
    ++lines;
  }
  state.counters["dropped"] = static_cast<double>(log::dropped_lines());
  log::stop();
  state.counters["process_ns_per_line"] = (process_cpu_ns() - cpu_before) / static_cast<double>(lines);
}
BENCHMARK(BM_EventLogOn)->Iterations(200000);

// Events 100 us apart, as a busy server's registrations come: the writer sleeps
// between lines, so each one also costs its wake-up. Arg 0: the same pacing
// without events, the reference to subtract.
void BM_PacedEvents(benchmark::State& state) {
  const bool logging = state.range(0) != 0;
  log::Options options;
  options.level = log::Level::info;
  options.path = "/dev/null";
  if (logging) log::start(options);
  const double cpu_before = process_cpu_ns();
  std::uint32_t velk = 761709175;
  std::int64_t lines = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    log::event(log::Level::info, "registered", {{"velk", velk}, {"peer", PEER}, {"gen", 7}});
    ++lines;
  }
  log::stop();
  state.counters["process_ns_per_event"] = (process_cpu_ns() - cpu_before) / static_cast<double>(lines);
}
BENCHMARK(BM_PacedEvents)->Arg(0)->Arg(1)->Iterations(5000)->UseRealTime();

void BM_Render(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::render());
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace zantvelk

BENCHMARK_MAIN();
