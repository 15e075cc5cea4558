// The register scenario: Velks register as fast as they can and stay online, idle, for
// `hold` (or, with `leave`, each one leaves right after its acknowledgement).

#include "tools/bench_scenario_support.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "proto/registration_proof.hpp"

namespace zantvelk::bench {

namespace {

struct RegisterRun {
  ServerTarget server;
  std::vector<Packet> registers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> registered{0};
  // Connect to RegisterAck, per registration; slot i written only by the
  // registrar that took i (0: not registered).
  std::vector<std::uint32_t> micros;
  // When each registration was acknowledged, in microseconds from `start`;
  // written like `micros`.
  std::vector<std::uint32_t> done_at;
  Clock::time_point start;
  ErrorTally errors;
  Countdown registrars;
  Countdown holders;
  std::vector<std::unique_ptr<asio::steady_timer>> release;  // one per loop
  Clock::time_point deadline;
  bool leave = false;
  RegisterRun(std::size_t workers, std::size_t velks) : registrars(workers), holders(velks) {}
};

asio::awaitable<void> hold_velk(std::shared_ptr<RegisterRun> run, ClientStream stream, asio::steady_timer& release) {
  // Idle: the server's 120 s window is longer than any hold this tool allows.
  co_await release.async_wait(as_tuple(use_awaitable));
  stream.close();
  run->holders.done();
}

asio::awaitable<void> registrar(std::shared_ptr<RegisterRun> run, std::size_t loop_index) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::size_t i = run->next.fetch_add(1);
    if (i >= run->registers.size()) break;
    if (Clock::now() >= run->deadline) {
      run->holders.done();
      continue;
    }
    const auto t0 = Clock::now();
    auto stream = co_await register_velk(run->server, run->registers[i]);
    if (!stream) {
      run->errors.add(stream.error().text);
      run->holders.done();
      continue;
    }
    run->micros[i] = std::max<std::uint32_t>(1, micros_since(t0));
    run->done_at[i] = std::max<std::uint32_t>(1, micros_since(run->start));
    run->registered.fetch_add(1);
    if (run->leave) {
      stream->close();
      run->holders.done();
      continue;
    }
    asio::co_spawn(ex, hold_velk(run, std::move(*stream), *run->release[loop_index]), asio::detached);
  }
  run->registrars.done();
}

// Registrations per second between the acknowledgements at the 5th and the 95th
// percentile of their times: the rate the server keeps up. The whole run's rate
// also holds its ramp and its last stragglers, among them any connection whose
// handshake the kernel dropped at a full listen backlog and the client sent
// again a second later: one such straggler sets the length of a short run.
double steady_rate(std::vector<std::uint32_t> done_at) {
  std::erase(done_at, 0u);
  if (done_at.size() < 20) return 0;
  std::sort(done_at.begin(), done_at.end());
  const std::size_t first = done_at.size() / 20;
  const std::size_t last = done_at.size() - 1 - done_at.size() / 20;
  const double seconds = (done_at[last] - done_at[first]) / 1e6;
  return seconds > 0 ? static_cast<double>(last - first) / seconds : 0;
}

}  // namespace

int run_register(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto identities = make_identities(s.count);
  std::size_t workers = std::max<std::size_t>(1, std::min(s.concurrency, s.count));
  auto run = std::make_shared<RegisterRun>(workers, identities.size());
  run->server = target_of(s);
  run->leave = s.leave;
  run->deadline = Clock::now() + s.max_time;
  // Signed up front, so that the client's signing is not what is measured.
  auto now = wall_clock_seconds();
  for (const auto& id : identities) run->registers.push_back(Packet{id.make_register(s.relay_key, now)});
  run->micros.assign(run->registers.size(), 0);
  run->done_at.assign(run->registers.size(), 0);
  for (std::size_t i = 0; i < pool.size(); ++i) {
    run->release.push_back(std::make_unique<asio::steady_timer>(pool.loop(i), run->deadline + s.hold + 10s));
  }

  auto t0 = Clock::now();
  run->start = t0;
  {
    Progress progress("register", run->registers.size(), run->registered);
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(pool.loop(w), registrar(run, w % pool.size()), asio::detached);
    run->registrars.wait_until(run->deadline + ANSWER_LIMIT + 5s);
  }
  double elapsed = seconds_between(t0, Clock::now());
  std::size_t registered = run->registered.load();
  print_figure({"register.count", static_cast<double>(registered), "velks"});
  print_figure({"register.rate", registered / elapsed, "per_s"});
  LatencyStats latency;
  for (auto us : run->micros) {
    if (us != 0) latency.micros.push_back(us);
  }
  print_figure({"register.p50", latency.percentile_ms(50), "ms"});
  print_figure({"register.p99", latency.percentile_ms(99), "ms"});
  print_figure({"register.p999", latency.percentile_ms(99.9), "ms"});
  print_figure({"register.max", latency.percentile_ms(100), "ms"});
  print_figure({"register.steady_rate", steady_rate(run->done_at), "per_s"});
  // A handshake the kernel dropped is sent again after a second.
  const auto resent = std::count_if(latency.micros.begin(), latency.micros.end(),
                                    [](std::uint32_t us) { return us >= 900'000; });
  print_figure({"register.over_900ms", static_cast<double>(resent), "velks"});
  run->errors.report("register");
  // Whoever measures the server's memory does it while this line is the last one.
  if (!run->leave) print_figure({"register.online", static_cast<double>(registered), "velks"});
  if (s.hold.count() > 0) {
    std::this_thread::sleep_for(s.hold);
    print_figure({"register.held", static_cast<double>(s.hold.count()), "s"});
  }
  for (std::size_t i = 0; i < pool.size(); ++i) {
    asio::post(pool.loop(i), [t = run->release[i].get()] { t->cancel(); });
  }
  run->holders.wait_until(Clock::now() + 10s);
  pool.stop();
  return registered > 0 ? 0 : 1;
}

}  // namespace zantvelk::bench
