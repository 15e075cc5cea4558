#include "tools/bench_scenario_support.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_requests.hpp"

namespace zantvelk::bench {

namespace {
// One sequence for the whole process, so that targets and senders together spread over the source
// addresses instead of each starting again at the first.
std::atomic<std::size_t> g_connection_index{0};
}  // namespace

std::size_t next_connection_index() { return g_connection_index.fetch_add(1); }

double seconds_between(Clock::time_point a, Clock::time_point b) {
  // The floor keeps the rates computed from this from dividing by zero.
  return std::max(1e-9, std::chrono::duration<double>(b - a).count());
}

std::uint32_t micros_since(Clock::time_point t0) {
  // 32 bits of microseconds last about 71 minutes.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

std::vector<VelkIdentity> make_identities(std::size_t n) {
  std::vector<VelkIdentity> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // An identity that cannot be generated is left out, so the result may be shorter than `n`.
    // Callers have to go by its size or, as `start_targets` does, compare what started with what
    // was asked for.
    auto id = VelkIdentity::generate();
    if (id) ids.push_back(std::move(*id));
  }
  return ids;
}

asio::awaitable<Result<ClientStream, Failure>> register_velk(const ServerTarget& server, const Packet& reg) {
  auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  if (auto sent = co_await velk::send(*stream, reg); !sent) co_return sent.error();
  auto ack = co_await velk::expect_answer<msg::RegisterAck>(*stream, reader, ANSWER_LIMIT);
  if (!ack) co_return ack.error();
  co_return std::move(*stream);
}

asio::awaitable<bool> wait_flag(const std::atomic<bool>& flag, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every millisecond, so the flag can be set from any thread without touching this loop's
  // timer. The flag is tested before the deadline, so one already set gives true even when time is
  // up.
  while (!flag.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  co_return true;
}

const std::vector<std::uint8_t>& payload_chunk() {
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> c(SEND_CHUNK);
    // The cast keeps the low 8 bits: the chunk starts 7, 138, 13, the third being 269 - 256.
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return c;
  }();
  return chunk;
}

// ---------------------------------------------------------------- targets

namespace {

asio::awaitable<void> join_and_drain(std::shared_ptr<TargetRun> t, SessionToken token) {
  auto stream = co_await connect_server(t->server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    t->errors.add("relay join: " + stream.error().text);
    co_return;
  }
  FrameReader reader;
  const Packet join{msg::RelayJoin{token, t->relay_key}};
  if (auto sent = co_await velk::send(*stream, join); !sent) {
    t->errors.add("relay join: " + sent.error().text);
    co_return;
  }
  auto ready = co_await velk::expect_answer<msg::RelayReady>(*stream, reader, ANSWER_LIMIT);
  if (!ready) {
    t->errors.add("relay join: " + ready.error().text);
    co_return;
  }
  auto got = co_await drain(*stream);
  if (!got) {
    t->errors.add("relay drain: " + got.error().message());
  } else {
    t->sunk_bytes.fetch_add(*got);
  }
  // The requester sees end of stream through the server: with TLS only after
  // a closure alert, which a bare close does not send.
  auto [shut_ec] = co_await stream->async_shutdown_send(as_tuple(use_awaitable));
  (void)shut_ec;  // best effort: the relay may be gone already
  stream->close();
}

asio::awaitable<void> serve_target(std::shared_ptr<TargetRun> t, ClientStream stream) {
  auto ex = co_await asio::this_coro::executor;
  FrameReader reader;
  auto next_keepalive = Clock::now() + 30s;
  while (!t->stop.load()) {
    // The short limit bounds how long a set `stop` goes unnoticed on an idle connection.
    auto outcome = co_await read_packet(stream, reader, 200ms);
    // Checked after each read, whatever its outcome, so a steady flow of packets cannot hold back
    // the keepalive.
    if (Clock::now() >= next_keepalive) {
      next_keepalive = Clock::now() + 30s;
      const Packet keepalive{msg::KeepAlive{}};
      if (!co_await velk::send(stream, keepalive)) break;
    }
    if (std::holds_alternative<TimedOut>(outcome)) continue;
    if (std::holds_alternative<PacketError>(outcome)) {
      t->errors.add("target connection lost");
      break;
    }
    auto& packet = std::get<Packet>(outcome);
    if (auto* in = std::get_if<msg::IncomingConnection>(&packet)) {
      const Packet report{msg::CandidateReport{in->token, "bench-target", ""}};
      if (!co_await velk::send(stream, report)) break;
    } else if (auto* invite = std::get_if<msg::RelayInvite>(&packet)) {
      // Spawned rather than awaited: a long drain would otherwise stop this loop from sending
      // keepalives and answering further invites.
      asio::co_spawn(ex, join_and_drain(t, invite->token), asio::detached);
    }
  }
  stream.close();
  t->running.done();
}

// `pending` counts attempts that have ended either way, `started` those that succeeded.
struct TargetStarter {
  std::shared_ptr<TargetRun> run;
  std::atomic<std::size_t> started{0};
  Countdown pending;
  explicit TargetStarter(std::size_t n) : pending(n) {}
};

asio::awaitable<void> start_target(std::shared_ptr<TargetStarter> st, Packet reg) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await register_velk(st->run->server, reg);
  if (!stream) {
    st->run->errors.add("target registration: " + stream.error().text);
    // A target that never serves must still leave `running`, or `stop_targets` would wait its full
    // 5 seconds for it.
    st->run->running.done();
  } else {
    // Raised before `pending.done()`, so that when the wait in `start_targets` completes, the
    // count is final.
    st->started.fetch_add(1);
    asio::co_spawn(ex, serve_target(st->run, std::move(*stream)), asio::detached);
  }
  st->pending.done();
}

}  // namespace

std::shared_ptr<TargetRun> start_targets(LoopPool& pool, const BenchSettings& s, std::size_t n,
                                         Clock::time_point deadline) {
  auto run = std::make_shared<TargetRun>(n);
  run->server = target_of(s);
  run->relay_key = s.relay_key;
  auto st = std::make_shared<TargetStarter>(n);
  st->run = run;
  auto identities = make_identities(n);
  auto now = wall_clock_seconds();
  for (std::size_t i = 0; i < identities.size(); ++i) {
    run->ids.push_back(identities[i].velk_id());
    asio::co_spawn(pool.loop(i), start_target(st, Packet{identities[i].make_register(s.relay_key, now)}),
                   asio::detached);
  }
  st->pending.wait_until(deadline);
  if (st->started.load() == n) return run;
  const std::string why = run->errors.first();
  if (!why.empty()) std::fprintf(stderr, "targets: first error: %s\n", why.c_str());
  return nullptr;
}

void stop_targets(const std::shared_ptr<TargetRun>& t) {
  t->stop.store(true);
  // Five seconds is well above the 200 ms in which an idle target notices the flag. The wait's
  // result is ignored, so a stuck target delays the end but does not fail the run.
  t->running.wait_until(Clock::now() + 5s);
}

// ---------------------------------------------------------------- one-shot operations

namespace {

// Each worker runs one operation at a time, so the number of workers is the number in flight.
// `next` gives every index to a single worker, and a failed operation enters `errors` but neither
// `done` nor the latencies.
asio::awaitable<void> op_worker(std::shared_ptr<OpRun> run, Operation op) {
  for (;;) {
    std::size_t i = run->next.fetch_add(1);
    if (i >= run->total || Clock::now() >= run->deadline) break;
    auto t0 = Clock::now();
    auto r = co_await op(*run, i);
    if (!r) {
      run->errors.add(r.error().text);
      continue;
    }
    run->micros[i] = micros_since(t0);
    run->ok[i] = true;
    run->done.fetch_add(1);
  }
  run->workers.done();
}

}  // namespace

int run_operations(LoopPool& pool, const BenchSettings& s, const std::string& name, Operation op,
                   std::vector<VelkId> ids, Clock::time_point deadline) {
  std::size_t workers = std::max<std::size_t>(1, std::min(s.concurrency, s.count));
  auto run = std::make_shared<OpRun>(s.count, workers);
  run->server = target_of(s);
  run->relay_key = s.relay_key;
  run->deadline = deadline;
  run->ids = std::move(ids);
  auto t0 = Clock::now();
  {
    Progress progress(name, s.count, run->done);
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(pool.loop(w), op_worker(run, op), asio::detached);
    run->workers.wait_until(deadline + ANSWER_LIMIT + 10s);
  }
  double elapsed = seconds_between(t0, Clock::now());
  auto lat = run->latencies();
  print_figure({name + ".count", static_cast<double>(run->done.load()), "ops"});
  print_figure({name + ".rate", run->done.load() / elapsed, "per_s"});
  print_figure({name + ".p50", lat.percentile_ms(50), "ms"});
  print_figure({name + ".p99", lat.percentile_ms(99), "ms"});
  if (name == "broker") {
    double pct = run->done.load() ? 100.0 * run->answered.load() / run->done.load() : 0;
    print_figure({name + ".target_answered", pct, "pct"});
  }
  run->errors.report(name);
  return run->done.load() > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- byte transfer

int run_prepared_transfer(const std::string& name, const std::shared_ptr<TransferRun>& run, std::size_t pairs,
                          Clock::time_point setup_start, const std::function<std::uint64_t()>& received) {
  run->prepared.wait_until(run->deadline);
  auto go_time = Clock::now();
  run->go.store(true, std::memory_order_release);
  run->senders.wait_until(run->deadline + 5s);
  // Timed before `received`: that may stop the far ends, which takes as long as
  // their slowest wait, and is no part of the transfer (every sender saw its far
  // end close before it was done).
  double elapsed = seconds_between(go_time, Clock::now());
  const std::uint64_t sunk = received();
  print_figure({name + ".pairs", static_cast<double>(run->sent_ok.load()), "pairs"});
  print_figure({name + ".setup", seconds_between(setup_start, go_time) * 1000, "ms"});
  print_figure({name + ".throughput", run->bytes_sent.load() / elapsed / 1e6, "MB_per_s"});
  if (sunk != run->bytes_sent.load()) {
    run->errors.add("received " + std::to_string(sunk) + " bytes of " + std::to_string(run->bytes_sent.load()));
  }
  run->errors.report(name);
  return run->sent_ok.load() == pairs ? 0 : 1;
}

}  // namespace zantvelk::bench
