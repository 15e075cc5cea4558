// The broker scenario: a ConnectRequest to a registered target that answers at once, both candidate reports carried.

#include "tools/bench_scenario_support.hpp"

#include "server/net/framing.hpp"
#include "tools/velk_exchange.hpp"

namespace zantvelk::bench {

namespace {

asio::awaitable<Result<void, Failure>> one_brokering(OpRun& run, std::size_t i) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  VelkId target = run.ids[i % run.ids.size()];
  const Packet request{msg::ConnectRequest{target, run.relay_key}};
  if (auto sent = co_await velk::send(*stream, request); !sent) {
    co_return sent.error();
  }
  auto accepted = co_await velk::expect_answer<msg::ConnectAccepted>(*stream, reader, ANSWER_LIMIT);
  if (!accepted) co_return accepted.error();
  const Packet report{msg::CandidateReport{accepted->token, "bench-requester", ""}};
  if (auto sent = co_await velk::send(*stream, report); !sent) {
    co_return sent.error();
  }
  auto peer = co_await velk::expect_answer<msg::PeerCandidates>(*stream, reader, ANSWER_LIMIT + 6s);
  if (!peer) co_return peer.error();
  if (!peer->candidate_a.empty()) run.answered.fetch_add(1);  // the target's report arrived in time
  co_return Result<void, Failure>{};
}

}  // namespace

int run_broker(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  auto targets = start_targets(pool, s, 8, deadline);
  if (!targets) {
    std::fprintf(stderr, "broker: could not register the targets\n");
    return 1;
  }
  int code = run_operations(pool, s, "broker", one_brokering, targets->ids, deadline);
  stop_targets(targets);
  targets->errors.report("broker.target");
  pool.stop();
  return code;
}

}  // namespace zantvelk::bench
