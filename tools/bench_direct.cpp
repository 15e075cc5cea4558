// The direct scenario: the relay's baseline, the same transfer over direct loopback TCP connections without the server.

#include "tools/bench_scenario_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace zantvelk::bench {

namespace {

asio::awaitable<void> direct_sender(std::shared_ptr<TransferRun> run, tcp::endpoint sink) {
  auto stream = co_await connect_server(sink, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    run->not_ready(stream.error().text);
  } else {
    co_await send_and_wait(run, *stream);
  }
  run->senders.done();
}

asio::awaitable<void> drain_and_close(tcp::socket socket, std::shared_ptr<std::atomic<std::uint64_t>> sunk) {
  auto got = co_await drain(socket);
  // Counted before the close, so once the sender sees the end of stream its bytes are already in
  // the total. A drain that fails adds nothing.
  if (got) sunk->fetch_add(*got);
  error_code ignored;
  socket.close(ignored);
}

// Accepts exactly `n` connections (or until closed), draining each on the
// next loop in turn, as the relay's targets drain on loops of their own.
asio::awaitable<void> sink_acceptor(tcp::acceptor& acceptor, std::size_t n, LoopPool& pool,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sunk) {
  for (std::size_t i = 0; i < n; ++i) {
    auto loop = pool.loop(i).get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(loop, as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(loop, drain_and_close(std::move(socket), sunk), asio::detached);
  }
}

}  // namespace

int run_direct(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  auto setup_start = Clock::now();
  auto run = std::make_shared<TransferRun>(s, deadline);
  auto sunk = std::make_shared<std::atomic<std::uint64_t>>(0);
  tcp::acceptor acceptor(pool.loop(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.sink_port));
  acceptor.listen(1024);
  const auto sink = s.through ? *s.through : acceptor.local_endpoint();
  asio::co_spawn(pool.loop(0), sink_acceptor(acceptor, s.pairs, pool, sunk), asio::detached);
  for (std::size_t i = 0; i < s.pairs; ++i) {
    asio::co_spawn(pool.loop(i), direct_sender(run, sink), asio::detached);
  }
  int code = run_prepared_transfer("direct", run, s.pairs, setup_start, [&] { return sunk->load(); });
  pool.stop();
  return code;
}

}  // namespace zantvelk::bench
