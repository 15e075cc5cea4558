// The query scenario: connect, one PresenceQuery, its reply, close; a few of the IDs asked for are online.

#include "tools/bench_scenario_support.hpp"

#include <random>

#include "server/net/framing.hpp"
#include "tools/velk_requests.hpp"

namespace zantvelk::bench {

namespace {

asio::awaitable<Result<void, Failure>> one_query(OpRun& run, std::size_t) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  auto online = co_await velk::query_presence(*stream, reader, run.ids, run.relay_key, ANSWER_LIMIT);
  if (!online) co_return online.error();
  if (!online->empty()) run.answered.fetch_add(1);
  co_return Result<void, Failure>{};
}

}  // namespace

int run_query(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  // A few Velks online, so that replies are not all empty.
  auto targets = start_targets(pool, s, 8, deadline);
  if (!targets) {
    std::fprintf(stderr, "query: could not register the Velks to look for\n");
    return 1;
  }
  std::vector<VelkId> ids = targets->ids;
  std::mt19937 rng(7);
  while (ids.size() < 16) ids.push_back(100000000 + rng() % 900000000);
  int code = run_operations(pool, s, "query", one_query, ids, deadline);
  stop_targets(targets);
  pool.stop();
  return code;
}

}  // namespace zantvelk::bench
