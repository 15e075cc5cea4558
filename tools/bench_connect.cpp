// The connect scenario: the churn baseline, connect + one small request and answer + close against a local echo service.

#include "tools/bench_scenario_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>


namespace zantvelk::bench {

namespace {

asio::awaitable<void> echo_once(tcp::socket socket) {
  std::array<std::uint8_t, 64> buffer{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer), as_tuple(use_awaitable));
  if (!ec) co_await asio::async_write(socket, asio::buffer(buffer, n), as_tuple(use_awaitable));
  error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> echo_acceptor(tcp::acceptor& acceptor, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, echo_once(std::move(socket)), asio::detached);
  }
}

asio::awaitable<Result<void, Failure>> one_echo(OpRun& run, std::size_t) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  std::array<std::uint8_t, 64> buffer{};
  auto [wec, w] = co_await asio::async_write(*stream, asio::buffer(buffer), as_tuple(use_awaitable));
  (void)w;
  if (wec) co_return Failure{ExitCode::Failure, wec.message()};
  auto [rec, r] = co_await asio::async_read(*stream, asio::buffer(buffer), as_tuple(use_awaitable));
  (void)r;
  if (rec) co_return Failure{ExitCode::Failure, rec.message()};
  co_return Result<void, Failure>{};
}

}  // namespace

int run_connect(const BenchSettings& s) {
  LoopPool pool(s.threads + 1);
  // The echo service gets a loop of its own, as the server would have its own threads.
  tcp::acceptor acceptor(pool.loop(s.threads), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(1024);
  asio::co_spawn(pool.loop(s.threads), echo_acceptor(acceptor, s.count), asio::detached);
  BenchSettings local = s;
  local.server = acceptor.local_endpoint();
  LoopPool clients(s.threads);
  int code = run_operations(clients, local, "connect", one_echo, {}, Clock::now() + s.max_time);
  clients.stop();
  pool.stop();
  return code;
}

}  // namespace zantvelk::bench
