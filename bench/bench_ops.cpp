// What the operator's hooks cost on a hot path: an event with the log off (the
// default), a counter and a gauge, and an event with the log on (formatting
// and queueing on the calling thread; the writer runs on its own).

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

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

void BM_EventLogOn(benchmark::State& state) {
  if (state.thread_index() == 0) {
    log::Options options;
    options.level = log::Level::info;
    options.path = "/dev/null";
    log::start(options);
  }
  std::uint32_t velk = 761709175;
  for (auto _ : state) {
    log::event(log::Level::info, "registered", {{"velk", velk}, {"peer", PEER}, {"gen", 7}});
  }
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(log::dropped_lines());
    log::stop();
  }
}
BENCHMARK(BM_EventLogOn)->Iterations(200000);

void BM_Render(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::render());
}
BENCHMARK(BM_Render);

}  // namespace
}  // namespace zantvelk

BENCHMARK_MAIN();
