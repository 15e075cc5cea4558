#include "server/udp/udp_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "proto/datagram.hpp"
#include "server/udp/udp_rendezvous.hpp"

namespace zantvelk {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Types used below: 1 discover, 2 its reply, 5 join, 6 its acknowledgement, 7 data. Payload bytes
// run 3, 10, 17 and so on, and repeat only after 256 bytes, so a shifted or cut payload does not
// compare equal.
Bytes datagram(std::uint8_t type, const SessionToken& token, std::size_t payload_len = 0) {
  Bytes b{'Z', 'A', 'N', 'T', type};
  b.insert(b.end(), token.begin(), token.end());
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + 3));
  return b;
}

// The first byte is the seed itself, so different seeds always give different tokens; the others
// vary with their position, which would reveal a misplaced token.
SessionToken token_of(std::uint8_t seed) {
  SessionToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed ^ (i * 31));
  return t;
}

Bytes discover_reply(const SessionToken& token, const std::string& text) {
  Bytes b = datagram(2, token);
  b.push_back(static_cast<std::uint8_t>(text.size()));
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

// Tries a real bind to ::1, because a machine may let IPv6 sockets be created and still have no
// IPv6 loopback address.
bool ipv6_loopback_available() {
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A plain UDP socket on the loopback address of the server's family.
class Client {
 public:
  explicit Client(const udp::endpoint& server) : server_(server) {
    fd_ = ::socket(server.protocol().family(), SOCK_DGRAM, 0);
    // Port 0 lets the kernel pick a free port, so several clients can exist side by side.
    udp::endpoint local(server.address(), 0);
    ::bind(fd_, local.data(), static_cast<socklen_t>(local.size()));
    ::connect(fd_, server.data(), static_cast<socklen_t>(server.size()));
    // Asks for the address after binding, when the chosen port is known. The service should report
    // this same address in a discovery reply.
    sockaddr_storage me{};
    socklen_t len = sizeof me;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&me), &len);
    address_ = *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&me), len);
  }
  ~Client() { ::close(fd_); }
  // The object owns its descriptor; a copy would close it a second time.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // An empty vector goes out as a real datagram of length zero, which the test of dropped
  // datagrams uses.
  void send(const Bytes& bytes) const { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size())); }

  // The next datagram within `limit`. The socket is connected to the server, so
  // whatever arrives came from the server's address and port.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 2s) const {
    // Nothing within the limit and a socket error both give nullopt, while an empty datagram gives
    // an empty vector.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than any UDP payload, so that a datagram is never cut short unnoticed.
    Bytes buffer(65536);
    // Does not wait, so that a wake-up without a datagram behind it cannot block the test beyond
    // the limit.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  const SocketAddress& address() const { return address_; }
  std::string address_text() const { return socket_address_text(address_); }

 private:
  udp::endpoint server_;
  int fd_ = -1;
  SocketAddress address_;
};

// The service on its own io_context with two worker threads, bound to an
// ephemeral loopback port.
class RunningService {
 public:
  // `prepare` may adjust the socket before the service takes it.
  explicit RunningService(bool ipv6, const std::function<void(udp::socket&)>& prepare = {}) {
    const auto loopback = ipv6 ? asio::ip::address(asio::ip::address_v6::loopback())
                               : asio::ip::address(asio::ip::address_v4::loopback());
    udp::socket socket(io_, udp::endpoint(loopback, 0));
    tune_udp_socket(socket);
    if (prepare) prepare(socket);
    endpoint_ = socket.local_endpoint();
    start_udp_service(std::move(socket), grants_, tasks_);
    for (auto& t : threads_) t = std::thread([this] { io_.run(); });
  }
  ~RunningService() {
    tasks_.cancel();
    tasks_.wait();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  const udp::endpoint& endpoint() const { return endpoint_; }
  void grant(const SessionToken& token) { grants_->grant(token, MonoClock::now()); }

 private:
  asio::io_context io_;
  // The service's tasks run one at a time, as on the server's UDP thread.
  TaskGroup tasks_{asio::make_strand(io_)};
  UdpRelayGrantsHandle grants_ = std::make_shared<UdpRelayGrants>();
  udp::endpoint endpoint_;
  std::thread threads_[2];
};

// Two members joined to one granted session.
struct JoinedPair {
  JoinedPair(RunningService& service, const SessionToken& t) : a(service.endpoint()), b(service.endpoint()), token(t) {
    service.grant(token);
    // Waits for each acknowledgement before going on, so that both are members when the
    // constructor ends and the first data sent is not dropped.
    for (Client* member : {&a, &b}) {
      member->send(datagram(5, token));
      EXPECT_TRUE(member->receive().has_value());
    }
  }
  Client a, b;
  SessionToken token;
};

class UdpServiceTest : public ::testing::TestWithParam<bool /* ipv6 */> {
 protected:
  void SetUp() override {
    if (GetParam() && !ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    // Created here and not in a constructor, so that a skipped IPv6 run never tries to bind the
    // missing address.
    service_.emplace(GetParam());
    server_ = service_->endpoint();
  }
  void grant(const SessionToken& token) { service_->grant(token); }

  std::optional<RunningService> service_;
  udp::endpoint server_;
};

TEST_P(UdpServiceTest, DiscoverIsAnsweredWithTheSenderAddress) {
  Client client(server_);
  // IPv6 addresses are written in brackets, to set the port apart from the colons of the address.
  const std::string text = (GetParam() ? "[::1]:" : "127.0.0.1:") + std::to_string(client.address().port());
  for (const SessionToken& token : {SessionToken{}, token_of(0x42)}) {
    client.send(datagram(1, token));
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, discover_reply(token, text));
  }
}

// A sender the kernel reports with a link-local IPv6 address and its scope id
// (an interface index) is told its address with the scope. Loopback has no
// link-local address, so the datagram is taken where the service takes it
// from the kernel: the source address as recvmmsg fills it in, turned into
// the service's own address type, then the service's decision and reply.
TEST(UdpService, DiscoverFromScopedIpv6Address) {
  sockaddr_in6 from{};
  from.sin6_family = AF_INET6;
  from.sin6_port = htons(40001);
  from.sin6_flowinfo = htonl(0x12345);  // never part of the text
  from.sin6_scope_id = 3;
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &from.sin6_addr), 1);
  const auto source = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&from), sizeof from);
  ASSERT_TRUE(source);
  UdpRendezvous rendezvous(std::make_shared<UdpRelayGrants>());
  UdpReplyBuffer reply{};
  for (const SessionToken& token : {SessionToken{}, token_of(0x42)}) {
    const Bytes discover = datagram(1, token);
    const auto send = rendezvous.handle_datagram(discover, *source, MonoClock::now(), reply);
    ASSERT_TRUE(send);
    EXPECT_EQ(send->destination, *source);  // back where it came from, scope and all
    EXPECT_EQ(Bytes(send->bytes.begin(), send->bytes.end()), discover_reply(token, "[fe80::1%3]:40001"));
  }
}

TEST_P(UdpServiceTest, DroppedDatagramsGetNoReply) {
  Client client(server_);
  const SessionToken t = token_of(9);
  // A full header has 21 bytes, so this one misses the last byte of its token.
  Bytes twenty = datagram(1, t);
  twenty.pop_back();
  Bytes lower_magic = datagram(1, t);
  lower_magic[0] = 'z';
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"shorter than a header", twenty},
      {"magic in another case", lower_magic},
      {"discover one byte too long", datagram(1, t, 1)},
      {"join one byte too long", datagram(5, t, 1)},
      {"data without payload", datagram(7, t)},
      {"discover reply", datagram(2, t)},
      {"join ack", datagram(6, t)},
      {"unknown type", datagram(3, t)},
      {"data for a token without session", datagram(7, t, 10)},
      {"join without grant", datagram(5, t)},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client.send(c.bytes);
    // A new token for each case, so that a late reply to an earlier probe cannot pass for this
    // one. The probe also spares waiting for a timeout to prove silence.
    const SessionToken probe = token_of(++n);
    client.send(datagram(1, probe));
    // Datagrams are handled in order, so anything sent for the first would
    // arrive before the discovery reply.
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, discover_reply(probe, client.address_text()));
  }
}

TEST_P(UdpServiceTest, GrantedJoinIsAcknowledged) {
  Client client(server_);
  const SessionToken token = token_of(1);
  grant(token);
  client.send(datagram(5, token));
  const auto ack = client.receive();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(*ack, datagram(6, token));
}

TEST_P(UdpServiceTest, PayloadsAreRelayedBetweenMembersFromTheServerPort) {
  Client a(server_), b(server_);
  const SessionToken token = token_of(2);
  grant(token);
  for (Client* member : {&a, &b}) {
    member->send(datagram(5, token));
    const auto ack = member->receive();
    ASSERT_TRUE(ack.has_value());
    ASSERT_EQ(*ack, datagram(6, token));
  }
  // The service must send back through its one bound socket: a payload from another port would be
  // filtered by the connected client and time out.
  for (std::size_t len : {std::size_t{1}, std::size_t{1200}}) {
    SCOPED_TRACE(len);
    const Bytes from_a = datagram(7, token, len);
    a.send(from_a);
    const auto at_b = b.receive();  // b is connected to the server: the payload came from its port
    ASSERT_TRUE(at_b.has_value());
    EXPECT_EQ(*at_b, Bytes(from_a.begin() + 21, from_a.end()));

    const Bytes from_b = datagram(7, token, len);
    b.send(from_b);
    const auto at_a = a.receive();
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(*at_a, Bytes(from_b.begin() + 21, from_b.end()));
  }
}

TEST_P(UdpServiceTest, BurstOfPayloadsArrivesDatagramByDatagramInOrder) {
  // Runs of equal sizes, shorter ones between them, and sizes above the
  // grouping limit: however the service batches its sends, each payload must
  // arrive as its own datagram, whole and in order.
  JoinedPair pair(*service_, token_of(4));
  const std::size_t sizes[] = {1200, 1200, 1200, 1200, 700, 1200, 1200, 1, 1, 1, 1232, 1232, 1233, 1233,
                               64,   64,   64,   64,   64,  2000, 2000, 1200, 1199, 1200, 5, 1200, 1200, 1200};
  std::vector<Bytes> sent;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t size : sizes) {
      Bytes d = datagram(7, pair.token, size);
      // The first payload byte exists even at size 1. Two rounds of 28 sizes make numbers 0 to 55,
      // which fit into it and tell payloads of equal size apart.
      d[21] = static_cast<std::uint8_t>(sent.size());  // which one it is
      pair.a.send(d);
      sent.push_back(std::move(d));
    }
  }
  // Reading starts only after everything was sent, so that datagrams can pile up at the service
  // and be handled in batches.
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const auto at_b = pair.b.receive();
    ASSERT_TRUE(at_b.has_value()) << i;
    ASSERT_EQ(*at_b, Bytes(sent[i].begin() + 21, sent[i].end())) << i;
  }
}

TEST_P(UdpServiceTest, ManyDatagramsInOneBurstAreAllHandledInOrder) {
  // More than one receive batch, so replies of several batches must keep order.
  Client client(server_);
  // Below 256, so that each number gives its own one-byte seed and each reply can be matched to
  // its request.
  constexpr int COUNT = 200;
  for (int i = 0; i < COUNT; ++i) client.send(datagram(1, token_of(static_cast<std::uint8_t>(i))));
  for (int i = 0; i < COUNT; ++i) {
    const auto reply = client.receive();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(*reply, discover_reply(token_of(static_cast<std::uint8_t>(i)), client.address_text())) << i;
  }
}

TEST_P(UdpServiceTest, ForwardingToAVanishedMemberDoesNotStopTheService) {
  // The forward to a closed port draws an ICMP port unreachable, which some
  // systems report as an error of a later receive.
  Client a(server_);
  const SessionToken token = token_of(3);
  grant(token);
  {
    // Joins and then closes its port at the end of the block. Its session slot stays taken, so the
    // data of `a` is still forwarded there.
    Client gone(server_);
    gone.send(datagram(5, token));
    ASSERT_TRUE(gone.receive().has_value());
  }
  a.send(datagram(5, token));
  ASSERT_TRUE(a.receive().has_value());
  for (int i = 0; i < 5; ++i) a.send(datagram(7, token, 8));
  // A discovery behind the five failing forwards: its reply proves that the service still
  // receives.
  a.send(datagram(1, token));
  const auto reply = a.receive();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, discover_reply(token, a.address_text()));
}

TEST(UdpService, GroupRefusedByTheKernelIsSentDatagramByDatagram) {
  // Without UDP checksums the kernel refuses segmented sends, so every grouped
  // send fails and its datagrams must go out one by one; enough of them that
  // the service also stops grouping altogether.
  RunningService service(false, [](udp::socket& socket) {
    // Switches off the checksums of the service's IPv4 socket before the service takes it over.
    int on = 1;
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on);
  });
  JoinedPair pair(service, token_of(5));
  for (int round = 0; round < 40; ++round) {
    std::vector<Bytes> sent;
    // Eight datagrams of one size to one receiver are what the service could group. Each round is
    // read to its end before the next, so a lost or swapped datagram is reported with its round
    // and place.
    for (int i = 0; i < 8; ++i) {
      Bytes d = datagram(7, pair.token, 1000);
      d[21] = static_cast<std::uint8_t>(i);
      pair.a.send(d);
      sent.push_back(std::move(d));
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
      const auto at_b = pair.b.receive();
      ASSERT_TRUE(at_b.has_value()) << round << "/" << i;
      ASSERT_EQ(*at_b, Bytes(sent[i].begin() + 21, sent[i].end())) << round << "/" << i;
    }
  }
}

// Runs each UdpServiceTest once per address family; the lambda puts Ipv4 or Ipv6 into the test
// name.
INSTANTIATE_TEST_SUITE_P(Loopback, UdpServiceTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ipv6" : "Ipv4"; });

}  // namespace
}  // namespace zantvelk
