// A burst of connections larger than the listening socket's backlog, while
// every worker is busy: none of them may be dropped by the kernel (a dropped
// handshake is tried again only a second later).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "server/runtime/binding.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

// Keeps a worker busy in turns of about two milliseconds (as a few signature
// checks would) until `stop` is set, letting its other handlers run between turns.
void keep_busy(asio::io_context& worker, const std::shared_ptr<std::atomic<bool>>& stop) {
  asio::post(worker, [&worker, stop] {
    if (stop->load()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (std::chrono::steady_clock::now() < until) {
    }
    keep_busy(worker, stop);
  });
}

TEST(AcceptBurst, MoreConnectionsThanTheBacklogWhileWorkersAreBusyAreAllTakenWithoutARetry) {
  TestServer::Options options;
  options.workers = 2;
  options.timeouts.first_message = 20s;  // the clients never send: their sessions wait
  TestServer server(options);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  for (std::size_t i = 0; i < server.pool().size(); ++i) keep_busy(server.pool().context(i), stop);

  // From eight addresses, so that no address reaches its limit of 64.
  // Two connections a millisecond: twice what two workers taking one per
  // turn take, so that the backlog fills within the burst unless every turn
  // takes all that waits; a worker may still stall for some 60 ms (a busy
  // machine, a sanitizer) before the backlog is full.
  constexpr std::size_t CLIENTS = 3 * LISTEN_BACKLOG;
  constexpr std::size_t PER_MILLISECOND = 2;
  std::vector<int> fds;
  auto next_group = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < CLIENTS; ++i) {
    if (i % PER_MILLISECOND == 0) {
      std::this_thread::sleep_until(next_group);
      next_group += std::chrono::milliseconds(1);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002u + static_cast<std::uint32_t>(i % 8));
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS);
  }
  // Every connection is admitted: the server counts all of them as live.
  EXPECT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == CLIENTS; }, 10s));
  stop->store(true);
  // No client had to send its handshake again.
  std::uint32_t retransmitted = 0;
  for (const int fd : fds) {
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    retransmitted += info.tcpi_total_retrans;
  }
  EXPECT_EQ(retransmitted, 0u);
  for (const int fd : fds) ::close(fd);
  EXPECT_TRUE(server.wait_quiet(0, 5s));
}

}  // namespace
}  // namespace zantvelk::test
