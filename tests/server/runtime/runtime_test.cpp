// The end of a server: every task ended where it stands, every thread joined,
// and a broken listener ending the server through the same orderly path, with
// its one "server error: " line, from main's return.

#include "server/runtime/runtime.hpp"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/runtime/startup.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

using Clock = std::chrono::steady_clock;

// A descriptor of this process's listening TCP socket on loopback `port` (any
// port when 0), or -1.
int listening_socket(std::uint16_t port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == ::dirfd(fds)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_in bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length) != 0 || bound.sin_family != AF_INET ||
        bound.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
      continue;
    }
    if (port != 0 && ntohs(bound.sin_port) != port) continue;
    found = fd;
    break;
  }
  ::closedir(fds);
  return found;
}

// A listening socket that stops listening: every accept on it fails with
// EINVAL, the error of a broken listener.
bool break_listener(std::uint16_t port) {
  const int fd = listening_socket(port);
  return fd >= 0 && ::shutdown(fd, SHUT_RDWR) == 0;
}

TEST(StopLatchTest, TheFirstRequestWins) {
  StopLatch latch;
  EXPECT_FALSE(latch.requested());
  std::vector<std::thread> workers;
  std::atomic<bool> go{false};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      latch.request(StopRequest{StopRequest::Kind::server_error, 0,
                                boost::system::error_code(EINVAL + i, boost::system::system_category())});
    });
  }
  go = true;
  const StopRequest first = latch.wait();
  for (auto& w : workers) w.join();
  latch.request(StopRequest{StopRequest::Kind::signal, SIGTERM, {}});
  const auto kept = latch.requested();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, StopRequest::Kind::server_error);
  EXPECT_EQ(kept->error, first.error);
}

// A server ended while it is busy with every kind of task: a registered Velk,
// a brokering waiting for the target's answer, a relay copying, a connection
// that has not sent its first message and the UDP service. With every window
// far longer than the test, only cancellation can end them: every connection
// is closed and every thread joined, soon.
TEST(RuntimeTest, EndingABusyServerEndsEveryTaskWhereItStands) {
  TestServer::Options o;
  o.timeouts.first_message = 10min;
  o.timeouts.registered_idle = 10min;
  o.timeouts.requester_report = 10min;
  o.timeouts.target_answer = 10min;
  o.timeouts.relay_handover = 10min;
  o.udp = true;
  auto server = std::make_unique<TestServer>(o);
  OnlineVelk target(*server);
  ASSERT_TRUE(target.registered);
  OnlineVelk relay_target(*server);
  ASSERT_TRUE(relay_target.registered);

  // A brokering whose target never answers: it waits on the hand-over.
  RawClient waiting(server->address(), server->port());
  waiting.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
  ASSERT_TRUE(read_kind<msg::ConnectAccepted>(waiting));
  ASSERT_TRUE(read_kind<msg::IncomingConnection>(target.conn));

  // A relay in flight.
  RawClient requester(server->address(), server->port());
  requester.send_packet(Packet{msg::ConnectRequest{relay_target.id(), ""}});
  auto accepted = read_kind<msg::ConnectAccepted>(requester);
  ASSERT_TRUE(accepted);
  requester.send_packet(Packet{msg::CandidateReport{accepted->token, "", ""}});
  relay_target.conn.send_packet(Packet{msg::CandidateReport{accepted->token, "", ""}});
  ASSERT_TRUE(read_kind<msg::PeerCandidates>(requester));
  requester.send_packet(Packet{msg::FallbackRelayRequest{accepted->token}});
  ASSERT_TRUE(read_kind<msg::RelayInvite>(relay_target.conn));
  RawClient joiner(server->address(), server->port());
  joiner.send_packet(Packet{msg::RelayJoin{accepted->token, ""}});
  ASSERT_TRUE(read_kind<msg::RelayReady>(joiner));
  ASSERT_TRUE(read_kind<msg::RelayReady>(requester));
  ASSERT_TRUE(requester.send_bytes({1, 2, 3}));
  ASSERT_EQ(joiner.read_bytes(3), (std::vector<std::uint8_t>{1, 2, 3}));

  // A connection that says nothing, once the server has taken it. Counted
  // from the four connections above that hold their place: the joiner's went
  // with its session, which ended once it handed its stream to the relay, and
  // may end only now on a busy machine.
  ASSERT_TRUE(TestServer::wait_until([&] { return server->snapshot().live_connections == 4; }, 5s));
  RawClient silent(server->address(), server->port());
  ASSERT_TRUE(TestServer::wait_until([&] { return server->snapshot().live_connections == 5; }, 5s));

  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 10s);
  for (RawClient* c : {&target.conn, &relay_target.conn, &waiting, &requester, &joiner, &silent}) {
    EXPECT_TRUE(c->closed_by_peer(2s));
  }
}

// Accepting fails for good: the runtime is asked to stop, once, with that
// error, and the server still ends as any other.
TEST(RuntimeTest, ABrokenListenerAsksTheRuntimeToStop) {
  TestServer::Options o;
  o.timeouts.registered_idle = 10min;
  auto server = std::make_unique<TestServer>(o);
  OnlineVelk velk(*server);
  ASSERT_TRUE(velk.registered);
  EXPECT_FALSE(server->stop_request());
  ASSERT_TRUE(break_listener(server->port()));
  ASSERT_TRUE(TestServer::wait_until([&] { return server->stop_request().has_value(); }, 5s));
  const StopRequest why = *server->stop_request();
  EXPECT_EQ(why.kind, StopRequest::Kind::server_error);
  EXPECT_EQ(why.error.value(), EINVAL);
  server.reset();
  EXPECT_TRUE(velk.conn.closed_by_peer(2s));
}

// The production entry point run in a child process: its listener broken, the
// server writes the one line (after the event log's lines), and main returns 1.
void serve_until_the_listener_breaks() {
  for (const char* name : {"ZANTVELK_RELAY_KEY", "ZANTVELK_TLS_PFX", "ZANTVELK_TLS_PASS", "ZANTVELK_CLUSTER",
                           "ZANTVELK_METRICS", "ZANTVELK_GRACE"}) {
    ::unsetenv(name);
  }
  std::thread breaker([] {
    for (int i = 0; i < 1000 && !break_listener(0); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  char name[] = "zantvelk-server", listen[] = "--listen", address[] = "127.0.0.1:0";
  char* argv[] = {name, listen, address, nullptr};
  const int code = server_main(3, argv);
  breaker.join();
  std::fprintf(stderr, "main returned %d\n", code);
  std::exit(code);
}

TEST(RuntimeDeathTest, ABrokenListenerEndsTheServerWithOneLineThroughMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::unsetenv("ZANTVELK_LOG");
        serve_until_the_listener_breaks();
      },
      ::testing::ExitedWithCode(1), "^server error: Invalid argument\nmain returned 1\n$");
  EXPECT_EXIT(
      {
        ::setenv("ZANTVELK_LOG", "info", 1);
        serve_until_the_listener_breaks();
      },
      ::testing::ExitedWithCode(1),
      "level=error event=server_error error=\"Invalid argument\"\n(ts=[^\n]*\n)*"
      "server error: Invalid argument\nmain returned 1\n$");
}

}  // namespace
}  // namespace zantvelk::test
