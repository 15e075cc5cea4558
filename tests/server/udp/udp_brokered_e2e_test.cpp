// The UDP relay admitted by a token from a real brokering, beside the TCP side.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

// A UDP client with a socket of its own. The kernel gives each socket its own source port at the
// first send, which lets the server tell the peers apart.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  void send(const std::vector<std::uint8_t>& d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  // The next datagram from the server's address, or nothing within `limit`.
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 500ms) {
    pollfd p{fd_, POLLIN, 0};
    // Bounds the wait, since recvfrom on this blocking socket could otherwise hang when the server
    // stays silent, as one check expects.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Large enough for any UDP datagram, so nothing is cut off.
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Both ports are in network byte order and compare directly. A datagram from another port ends
    // the call with nothing.
    if (n < 0 || from.sin_port != server_.sin_port) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

std::vector<std::uint8_t> datagram(std::uint8_t type, const SessionToken& token,
                                   const std::vector<std::uint8_t>& body = {}) {
  // The header takes 21 bytes: four of magic, one of type at offset 4 and the 16 token bytes from
  // offset 5. The body starts at offset 21.
  std::vector<std::uint8_t> d(21 + body.size());
  std::memcpy(d.data(), "ZANT", 4);
  d[4] = type;
  std::copy(token.begin(), token.end(), d.begin() + 5);
  std::copy(body.begin(), body.end(), d.begin() + 21);
  return d;
}

TEST(UdpBrokered, TokenFromABrokeringOpensTheRelay) {
  TestServer::Options o;
  o.udp = true;
  TestServer server(o);
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  RawClient requester(server.address(), server.port());
  requester.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
  // The brokering over TCP yields the token that both UDP peers present below.
  auto accepted = read_kind<msg::ConnectAccepted>(requester);
  ASSERT_TRUE(accepted);
  const SessionToken token = accepted->token;

  UdpPeer a(server.port()), b(server.port()), stranger(server.port());
  stranger.send(datagram(5, token_of(0x42)));  // never granted
  EXPECT_FALSE(stranger.receive(300ms));
  a.send(datagram(5, token));
  auto ack_a = a.receive();
  ASSERT_TRUE(ack_a);
  // Type 5 joins with the token, and the reply is type 6 carrying the same token and no body.
  EXPECT_EQ(*ack_a, datagram(6, token));
  b.send(datagram(5, token));
  // Waiting for this acknowledgement makes sure b has joined before a sends data for it.
  ASSERT_TRUE(b.receive());

  // Type 7 carries data. The other peer receives the bare payload without the 21-byte header, and
  // both directions are checked.
  for (std::size_t size : {1u, 1200u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> payload(size, static_cast<std::uint8_t>(size));
    a.send(datagram(7, token, payload));
    auto got = b.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
    b.send(datagram(7, token, payload));
    got = a.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, payload);
  }
  // Discovery is open to anybody, and TCP is served throughout.
  stranger.send(datagram(1, token_of(0)));
  auto reply = stranger.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[4], 2);
  // The keep-alive uses the target's original TCP connection, which must still answer after the
  // UDP traffic.
  target.conn.send_packet(Packet{msg::KeepAlive{}});
  EXPECT_TRUE(read_kind<msg::KeepAlive>(target.conn));
}

}  // namespace
}  // namespace zantvelk::test
