// The relay scenario: `pairs` fallback relays through the server, each carrying `bytes` one way to a target that reads them all.

#include "tools/bench_scenario_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "server/net/framing.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_requests.hpp"

namespace zantvelk::bench {

namespace {

// With --one-by-one, sender i starts only once go[i] is set, and sets go[i + 1]
// when its relay is ready (or failed).
struct Turns {
  std::vector<std::unique_ptr<std::atomic<bool>>> go;
  explicit Turns(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) go.push_back(std::make_unique<std::atomic<bool>>(false));
    if (n > 0) go[0]->store(true);
  }
  void pass(std::size_t i) {
    if (i + 1 < go.size()) go[i + 1]->store(true, std::memory_order_release);
  }
};

asio::awaitable<void> relay_sender(std::shared_ptr<TransferRun> run, ServerTarget server, std::string key,
                                   VelkId target, std::shared_ptr<Turns> turns, std::size_t index) {
  if (turns) co_await wait_flag(*turns->go[index], run->deadline);
  auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    run->not_ready(stream.error().text);
  } else {
    FrameReader reader;
    auto relay = co_await velk::open_relay(*stream, reader, target, key, ANSWER_LIMIT);
    if (turns) turns->pass(index);
    if (!relay) {
      run->not_ready(relay.error().text);
    } else {
      co_await send_and_wait(run, *stream);
    }
  }
  if (!stream && turns) turns->pass(index);
  run->senders.done();
}

}  // namespace

int run_relay(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  auto setup_start = Clock::now();
  auto run = std::make_shared<TransferRun>(s, deadline);
  auto targets = start_targets(pool, s, s.pairs, deadline);
  if (!targets) {
    std::fprintf(stderr, "relay: could not register the targets\n");
    return 1;
  }
  auto turns = s.one_by_one ? std::make_shared<Turns>(s.pairs) : nullptr;
  for (std::size_t i = 0; i < s.pairs; ++i) {
    asio::co_spawn(pool.loop(i), relay_sender(run, target_of(s), s.relay_key, targets->ids[i], turns, i),
                   asio::detached);
  }
  int code = run_prepared_transfer("relay", run, s.pairs, setup_start, [&] {
    const std::uint64_t received = targets->sunk_bytes.load();
    stop_targets(targets);
    return received;
  });
  targets->errors.report("relay.target");
  pool.stop();
  return code;
}

}  // namespace zantvelk::bench
