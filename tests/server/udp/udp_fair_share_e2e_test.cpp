// One address taking the whole UDP relay: it holds a grant for more tokens
// than the session table has room for and joins them all, while two Velks of
// a real brokering join the relay from other addresses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ops/metrics.hpp"
#include "server/udp/udp_rendezvous.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes datagram(std::uint8_t type, const SessionToken& token, const Bytes& body = {}) {
  Bytes d(21 + body.size());
  std::memcpy(d.data(), "ZANT", 4);
  d[4] = type;
  std::copy(token.begin(), token.end(), d.begin() + 5);
  std::copy(body.begin(), body.end(), d.begin() + 21);
  return d;
}

// The token of a datagram the server sent.
SessionToken token_in(const Bytes& d) {
  SessionToken t{};
  if (d.size() >= 21) std::memcpy(t.data(), d.data() + 5, t.size());
  return t;
}

SessionToken flood_token(std::uint32_t n) {
  SessionToken t{};
  std::memcpy(t.data(), &n, sizeof n);
  t[15] = 0xF1;
  return t;
}

// A UDP socket on a loopback address of its own, talking to the server.
class UdpClient {
 public:
  UdpClient(const std::string& ip, std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip.c_str(), &local.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    const int buffer = 4 << 20;  // best effort
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpClient() { ::close(fd_); }
  bool bound() const { return bound_; }
  void send(const Bytes& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  // The next datagram from the server's port, or nothing within `limit`.
  std::optional<Bytes> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    Bytes buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0 || from.sin_port != server_.sin_port) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // Joins `token` until it is acknowledged (a datagram may be lost), at most five times.
  bool join(const SessionToken& token) {
    const Bytes ack = datagram(6, token);
    for (int attempt = 0; attempt < 5; ++attempt) {
      send(datagram(5, token));
      for (int k = 0; k < 8; ++k) {
        const auto got = receive(500ms);
        if (!got) break;
        if (*got == ack) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in server_{};
};

TEST(UdpFairShare, LegitimateJoinIsAnsweredWhileOneAddressFillsWhatItCan) {
  TestServer::Options o;
  o.udp = true;
  TestServer server(o);
  const auto sessions_before = metrics::value(metrics::Series::udp_sessions);
  auto sessions = [&] { return metrics::value(metrics::Series::udp_sessions) - sessions_before; };

  // The flooder's tokens, granted as its brokerings with its own Velk would
  // have them granted: more than the whole table.
  constexpr std::uint32_t FLOOD = MAX_UDP_SESSIONS + 559;
  auto grants = server.state().udp_relay_grants();
  for (std::uint32_t i = 0; i < FLOOD; ++i) grants->grant(flood_token(i), MonoClock::now());
  UdpClient flooder("127.0.0.2", server.port());
  ASSERT_TRUE(flooder.bound());
  std::set<SessionToken> acknowledged;
  auto drain = [&](std::chrono::milliseconds wait) {
    for (auto got = flooder.receive(wait); got; got = flooder.receive(0ms)) {
      if (got->size() == 21 && (*got)[4] == 6) acknowledged.insert(token_in(*got));
    }
  };
  // Twice over, as what the server's socket could not take at once is lost.
  for (std::uint32_t i = 0; i < 2 * FLOOD; ++i) {
    flooder.send(datagram(5, flood_token(i % FLOOD)));
    if (i % 256 == 255) drain(1ms);  // the acknowledgements must not overflow its socket
  }
  // Everything it sent has been handled once the service answers what came after.
  bool answered = false;
  for (int attempt = 0; attempt < 20 && !answered; ++attempt) {
    flooder.send(datagram(1, SessionToken{}));
    for (auto got = flooder.receive(200ms); got && !answered; got = flooder.receive(200ms)) {
      answered = got->size() > 21 && (*got)[4] == 2;
      if (got->size() == 21 && (*got)[4] == 6) acknowledged.insert(token_in(*got));
    }
  }
  ASSERT_TRUE(answered);
  drain(0ms);
  EXPECT_EQ(sessions(), static_cast<std::int64_t>(UDP_SESSIONS_PER_SOURCE));
  EXPECT_LE(acknowledged.size(), UDP_SESSIONS_PER_SOURCE);

  // Two Velks of a real brokering, from two other addresses.
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  RawClient requester(server.address(), server.port());
  requester.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
  const auto accepted = read_kind<msg::ConnectAccepted>(requester);
  ASSERT_TRUE(accepted);
  UdpClient a("127.0.0.1", server.port()), b("127.0.0.3", server.port());
  ASSERT_TRUE(a.bound() && b.bound());
  ASSERT_TRUE(a.join(accepted->token));
  ASSERT_TRUE(b.join(accepted->token));
  const Bytes hello{'h', 'i'};
  a.send(datagram(7, accepted->token, hello));
  EXPECT_EQ(b.receive(2s), hello);
  b.send(datagram(7, accepted->token, hello));
  EXPECT_EQ(a.receive(2s), hello);
  EXPECT_EQ(sessions(), static_cast<std::int64_t>(UDP_SESSIONS_PER_SOURCE) + 1);
}

}  // namespace
}  // namespace zantvelk::test
