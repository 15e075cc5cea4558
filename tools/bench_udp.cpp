// The udp scenario: two members join the datagram relay with the token of a
// real brokering (or a reference forwarder's fixed token); one sends `count`
// datagrams with at most `window` in flight, the other counts what arrives.

#include "tools/bench_scenario_support.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "proto/datagram.hpp"
#include "server/net/framing.hpp"
#include "tools/velk_exchange.hpp"

namespace zantvelk::bench {

namespace {

using udp = asio::ip::udp;

// Measures how many datagrams per second pass through a relay between two sockets of one process,
// and how many go missing. run_udp takes a session token from a brokering or from the settings,
// and run_udp_members joins both sockets with it, then runs a sender on loop 0 and a receiver on
// loop 1. The state here links the two: the count of distinct arrivals paces the sender, and
// sender_done lets the receiver give up on stragglers. Each counts `finished` down once, and the
// blocked caller works out the figures after that or at its time limit.
struct UdpRun {
  std::size_t count = 0;
  std::size_t size = 0;
  std::size_t window = 0;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> sender_done{false};
  std::atomic<std::int64_t> first_send_ns{0};
  std::atomic<std::int64_t> last_receive_ns{0};
  Countdown finished{2};
  Clock::time_point deadline;
};

// Returns raw clock ticks, which the rate calculation divides by 1e9, so Clock has to tick in
// nanoseconds. Only differences between two values mean anything.
std::int64_t ns_now() { return Clock::now().time_since_epoch().count(); }

// Sends the join up to five times, since either it or its answer can be lost, and waits 200 ms for
// each answer: about one second in all. A datagram that is not the matching ack ends its attempt
// early and the join is sent again at once.
asio::awaitable<bool> udp_join(udp::socket& socket, udp::endpoint server, const SessionToken& token) {
  std::array<std::uint8_t, DATAGRAM_HEADER_LEN> join{};
  write_datagram_header(DatagramType::UdpJoin, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(join));
  std::array<std::uint8_t, 256> reply{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 5; ++attempt) {
    co_await socket.async_send_to(asio::buffer(join), server, as_tuple(use_awaitable));
    timer.expires_after(200ms);
    auto [order, ec, n, tec] = co_await asio::experimental::make_parallel_group(
                                   socket.async_receive(asio::buffer(reply), asio::deferred),
                                   timer.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 0 && !ec && n == DATAGRAM_HEADER_LEN && reply[4] == static_cast<std::uint8_t>(DatagramType::UdpJoinAck) &&
        std::equal(token.begin(), token.end(), reply.begin() + 5)) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> udp_sender(std::shared_ptr<UdpRun> run, udp::socket& socket, udp::endpoint server,
                                 SessionToken token) {
  // The payload has room for the 8-byte sequence number even when a smaller size is set. The
  // header is written once, and only the number changes from send to send.
  std::vector<std::uint8_t> datagram(DATAGRAM_HEADER_LEN + std::max<std::size_t>(run->size, 8));
  write_datagram_header(DatagramType::UdpData, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(datagram.data(), DATAGRAM_HEADER_LEN));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  run->first_send_ns.store(ns_now());
  auto last_progress = Clock::now();
  std::size_t last_received = 0;
  for (std::size_t seq = 0; seq < run->count && Clock::now() < run->deadline; ++seq) {
    // Keep at most `window` datagrams in flight; after 20 ms without progress the
    // missing ones count as lost and sending goes on.
    for (;;) {
      std::size_t got = run->received.load();
      if (got != last_received) {
        last_received = got;
        last_progress = Clock::now();
      }
      // With a window of 128 and nothing received, numbers 0 to 127 go out at once and 128 waits
      // for the first arrival. Once 20 ms have passed without one, sends follow each other unpaced
      // until the next arrival renews last_progress.
      if (seq < got + run->window || Clock::now() - last_progress > 20ms) break;
      timer.expires_after(50us);
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
    std::uint64_t s = seq;
    std::memcpy(datagram.data() + DATAGRAM_HEADER_LEN, &s, sizeof s);
    co_await socket.async_send_to(asio::buffer(datagram), server, as_tuple(use_awaitable));
  }
  run->sender_done.store(true);
  run->finished.done();
}

asio::awaitable<void> udp_receiver(std::shared_ptr<UdpRun> run, udp::socket& socket) {
  std::vector<bool> seen(run->count);
  std::vector<std::uint8_t> buffer(65536);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto idle_since = Clock::now();
  while (run->received.load() < run->count && Clock::now() < run->deadline) {
    // The timeout lets the loop look at the deadline and at sender_done again even when nothing
    // arrives.
    timer.expires_after(100ms);
    auto [order, ec, n, tec] = co_await asio::experimental::make_parallel_group(
                                   socket.async_receive(asio::buffer(buffer), asio::deferred),
                                   timer.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1 || ec) {
      // Stragglers get half a second after the last send.
      if (run->sender_done.load() && Clock::now() - idle_since > 500ms) break;
      continue;
    }
    idle_since = Clock::now();
    if (n < sizeof(std::uint64_t)) continue;
    std::uint64_t seq = 0;
    // The number is read from the first byte, so the relay has to deliver the payload without the
    // header. Native byte order is enough because both ends are in this process.
    std::memcpy(&seq, buffer.data(), sizeof seq);
    // Counting each number once keeps duplicates from widening the sender's window, and keeps
    // `received` from exceeding `count`, which the unsigned subtraction for the loss relies on.
    if (seq < seen.size() && !seen[seq]) {
      seen[seq] = true;
      run->received.fetch_add(1);
      run->last_receive_ns.store(ns_now());
    }
  }
  run->finished.done();
}

// The two members join `server` with `token`; then one sends, the other counts.
int run_udp_members(LoopPool& pool, const BenchSettings& s, udp::endpoint server, SessionToken token,
                    Clock::time_point deadline, const std::shared_ptr<TargetRun>& targets) {
  auto stop_targets_if_any = [&] {
    if (targets) stop_targets(targets);
  };
  // The coroutines hold references to these two local sockets, so the pool is stopped before each
  // return. Port 0 lets the system pick a port, and the server's address has to be local to this
  // host for the bind to succeed.
  udp::socket a(pool.loop(0), udp::endpoint(server.address(), 0));
  udp::socket b(pool.loop(1), udp::endpoint(server.address(), 0));
  a.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  b.set_option(asio::socket_base::receive_buffer_size(1 << 20));

  // Shared with the coroutine, which may still be running when the wait below ends at the
  // deadline.
  struct Join {
    std::atomic<bool> ok{false};
    Countdown done{1};
  };
  auto join = [](std::shared_ptr<Join> j, udp::socket& sock, udp::endpoint srv, SessionToken t) -> asio::awaitable<void> {
    j->ok.store(co_await udp_join(sock, srv, t));
    j->done.done();
  };
  // One after the other, so that a is the session's first member and b its second.
  for (auto [sock, loop] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    auto j = std::make_shared<Join>();
    asio::co_spawn(pool.loop(loop), join(j, *sock, server, token), asio::detached);
    j->done.wait_until(deadline);
    // Also false when the deadline came before the join had finished.
    if (!j->ok.load()) {
      std::fprintf(stderr, "udp: UdpJoin was not acknowledged\n");
      stop_targets_if_any();
      pool.stop();
      return 1;
    }
  }

  auto run = std::make_shared<UdpRun>();
  run->count = s.count;
  run->size = s.size;
  run->window = s.window;
  run->deadline = deadline;
  {
    Progress progress("udp", s.count, run->received);
    // Each socket is used only on the loop it was created on; the two coroutines meet only in the
    // atomics of `run`.
    asio::co_spawn(pool.loop(1), udp_receiver(run, b), asio::detached);
    asio::co_spawn(pool.loop(0), udp_sender(run, a, server, token), asio::detached);
    // The extra time lets both loops notice the deadline and finish, as they check it only between
    // waits.
    run->finished.wait_until(deadline + 5s);
  }
  std::size_t got = run->received.load();
  // The lower bound avoids a division by zero and covers the case of no arrival, where
  // last_receive_ns is still 0 and the difference is negative. For example, 1000 arrivals over
  // 50,000,000 ns are 0.05 s, or 20,000 per second.
  double elapsed = std::max(1e-9, (run->last_receive_ns.load() - run->first_send_ns.load()) / 1e9);
  print_figure({"udp.count", static_cast<double>(got), "datagrams"});
  print_figure({"udp.rate", got / elapsed, "per_s"});
  // Measured against the requested count, so datagrams left unsent at the deadline count as lost
  // too: 990 of 1000 gives 1 percent.
  print_figure({"udp.loss", s.count ? 100.0 * (s.count - got) / s.count : 0, "pct"});
  stop_targets_if_any();
  pool.stop();
  return got > 0 ? 0 : 1;
}

}  // namespace

int run_udp(const BenchSettings& s) {
  // At least two loops, because the members run on loops 0 and 1 whatever the thread setting.
  LoopPool pool(std::max<std::size_t>(2, s.threads));
  // One deadline for the whole scenario: registration, brokering and joins use up part of
  // max_time.
  auto deadline = Clock::now() + s.max_time;
  if (s.forwarder) return run_udp_members(pool, s, *s.forwarder, s.token, deadline, nullptr);
  auto targets = start_targets(pool, s, 1, deadline);
  if (!targets) {
    std::fprintf(stderr, "udp: could not register the target\n");
    return 1;
  }
  // A brokering issues the token that admits both members to the datagram relay.
  struct Brokered {
    std::atomic<bool> ok{false};
    SessionToken token{};
    Countdown done{1};
  };
  auto brokered = std::make_shared<Brokered>();
  // The lambda is a temporary that is gone before its coroutine finishes, so everything it needs
  // is passed as a parameter, which the coroutine frame keeps, and nothing is captured.
  asio::co_spawn(
      pool.loop(0),
      [](std::shared_ptr<Brokered> b, ServerTarget server, std::string key, VelkId target) -> asio::awaitable<void> {
        auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
        if (stream) {
          FrameReader reader;
          const Packet request{msg::ConnectRequest{target, key}};
          if (co_await velk::send(*stream, request)) {
            auto accepted = co_await velk::expect_answer<msg::ConnectAccepted>(*stream, reader, ANSWER_LIMIT);
            if (accepted) {
              // The token is written before `ok` is set, so the waiting thread reads it only once
              // it is complete.
              b->token = accepted->token;
              b->ok.store(true);
            }
          }
          stream->close();
        }
        // Reached after a failed connection or answer as well, so the caller does not have to wait
        // for the deadline to learn of it.
        b->done.done();
      }(brokered, target_of(s), s.relay_key, targets->ids[0]),
      asio::detached);
  brokered->done.wait_until(deadline);
  if (!brokered->ok.load()) {
    std::fprintf(stderr, "udp: brokering for a session token failed\n");
    stop_targets(targets);
    return 1;
  }
  return run_udp_members(pool, s, udp::endpoint(s.server.address(), s.server.port()), brokered->token, deadline,
                         targets);
}

}  // namespace zantvelk::bench
