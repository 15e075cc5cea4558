// Relay loops between servers of this kind, made with spoofed joins: a raw
// socket sends datagrams whose source is another server's (or the server's own)
// address, and a second raw socket counts every datagram that passes between
// the servers' ports on loopback. Needs CAP_NET_RAW; skipped without it.

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "proto/datagram.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Sends UDP datagrams over loopback with any source port of 127.0.0.1.
class SpoofingSender {
 public:
  SpoofingSender() : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) {}
  ~SpoofingSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(std::uint16_t from_port, std::uint16_t to_port, const Bytes& payload) {
    Bytes packet(28 + payload.size());
    packet[0] = 0x45;  // IPv4, 20-byte header; length, id and checksum are the kernel's
    packet[8] = 64;    // TTL
    packet[9] = IPPROTO_UDP;
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    std::memcpy(&packet[12], &loopback, 4);
    std::memcpy(&packet[16], &loopback, 4);
    const std::uint16_t sport = htons(from_port), dport = htons(to_port);
    const std::uint16_t udp_len = htons(static_cast<std::uint16_t>(8 + payload.size()));
    std::memcpy(&packet[20], &sport, 2);
    std::memcpy(&packet[22], &dport, 2);
    std::memcpy(&packet[24], &udp_len, 2);  // checksum 0: none, allowed over IPv4
    std::copy(payload.begin(), payload.end(), packet.begin() + 28);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = loopback;
    ::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_;
};

// Counts the UDP datagrams that arrive on loopback from one of `ports` to one of `ports`.
// A raw socket is handed every UDP datagram of the machine: the kernel keeps
// only those between the ports (a socket filter), so that other programs'
// traffic on a busy machine neither fills its buffer, where ours would be
// dropped, nor uses up the reads.
class Sniffer {
 public:
  explicit Sniffer(std::set<std::uint16_t> ports) : fd_(::socket(AF_INET, SOCK_RAW, IPPROTO_UDP)), ports_(std::move(ports)) {
    if (fd_ < 0) return;
    if (!filter_ports()) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    int bytes = 4 << 20;  // best effort: the system caps it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    // What arrived before the filter was attached may be anybody's.
    std::uint8_t scratch[65536];
    for (int i = 0; i < 100000 && ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT) >= 0; ++i) {
    }
  }
  ~Sniffer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Datagrams between the ports: as many as arrive until `expected` have come
  // (or 10 s have passed), and then any more within `quiet` after the last
  // one. A loop between the servers would go on well past `expected`; a busy
  // machine only delays what is expected.
  int count(int expected, std::chrono::milliseconds quiet = 300ms) {
    int seen = count_until(expected, 10s);
    if (seen >= expected) seen += count_until(1000000, quiet);
    return seen;
  }

 private:
  // Datagrams between the ports until `enough` have come or `window` has
  // passed (at most 100 000).
  int count_until(int enough, std::chrono::milliseconds window) {
    int seen = 0;
    const auto end = Clock::now() + window;
    std::uint8_t buffer[65536];
    for (int i = 0; i < 100000 && seen < enough; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 28) continue;
      const std::size_t ihl = (buffer[0] & 0x0f) * 4u;
      if (static_cast<std::size_t>(n) < ihl + 8) continue;
      const std::uint16_t sport = static_cast<std::uint16_t>(buffer[ihl] << 8 | buffer[ihl + 1]);
      const std::uint16_t dport = static_cast<std::uint16_t>(buffer[ihl + 2] << 8 | buffer[ihl + 3]);
      if (ports_.contains(sport) && ports_.contains(dport)) ++seen;
    }
    return seen;
  }

  // Classic BPF over the IPv4 header that the raw socket sees first: the
  // source port, then the destination port, each one of `ports_`.
  bool filter_ports() {
    const auto n = static_cast<std::uint8_t>(ports_.size());
    if (ports_.empty() || ports_.size() > 100) return false;
    std::vector<sock_filter> code;
    code.push_back(BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0));  // X: the IP header's length
    for (std::uint32_t offset : {0u, 2u}) {                   // the UDP source port, then the destination
      code.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_IND, offset));
      std::uint8_t left = n;
      for (auto port : ports_) {
        --left;
        // Equal: past the remaining comparisons and the rejection.
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, static_cast<std::uint8_t>(left + 1), 0));
      }
      code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));  // none of them: dropped
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xffff));  // the whole datagram
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return ::setsockopt(fd_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
  }

  int fd_;
  std::set<std::uint16_t> ports_;
};

const SessionToken T = token_of(0x77);

Bytes header(DatagramType type) {
  Bytes b(DATAGRAM_HEADER_LEN);
  write_datagram_header(type, T, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(b));
  return b;
}

// A UdpData whose payload is a UdpData whose payload is ..., `depth` deep, with
// `core` at the centre.
Bytes nested(int depth, const Bytes& core) {
  Bytes d = core;
  for (int i = 0; i < depth; ++i) {
    Bytes outer = header(DatagramType::UdpData);
    outer.insert(outer.end(), d.begin(), d.end());
    d = std::move(outer);
  }
  return d;
}

class UdpRelayLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sender_.ok()) GTEST_SKIP() << "raw sockets need CAP_NET_RAW";
  }
  // `n` servers with UDP, each holding a grant for T.
  void start(int n) {
    for (int i = 0; i < n; ++i) {
      TestServer::Options o;
      o.udp = true;
      servers_.push_back(std::make_unique<TestServer>(o));
      servers_.back()->state().udp_relay_grants()->grant(T, MonoClock::now());
      ports_.insert(servers_.back()->port());
    }
  }
  std::uint16_t port(int i) const { return servers_[static_cast<std::size_t>(i)]->port(); }
  // A join at server `at` that seems to come from server `from`.
  void spoof_join(int from, int at) { sender_.send(port(from), port(at), header(DatagramType::UdpJoin)); }

  SpoofingSender sender_;
  std::vector<std::unique_ptr<TestServer>> servers_;
  std::set<std::uint16_t> ports_;
};

TEST_F(UdpRelayLoopTest, TwoServersEachWithItselfAsMemberForwardNothing) {
  start(2);
  Sniffer sniffer(ports_);
  ASSERT_TRUE(sniffer.ok());
  // Each server is asked to take the other and itself as members. The joins in
  // the server's own name get no acknowledgement: two joins and two acks from
  // the others' names, no ack to a server from itself.
  spoof_join(1, 0);
  spoof_join(0, 0);
  spoof_join(0, 1);
  spoof_join(1, 1);
  EXPECT_EQ(sniffer.count(4 + 2), 4 + 2);
  // One datagram, 40 layers deep, from the second server's name to the first.
  sender_.send(port(1), port(0), nested(40, header(DatagramType::UdpDiscover)));
  EXPECT_EQ(sniffer.count(1, 400ms), 1);  // the spoofed datagram itself, and nothing after it
}

TEST_F(UdpRelayLoopTest, ThreeServersInARingStopAtTheFirstHop) {
  start(3);
  Sniffer sniffer(ports_);
  ASSERT_TRUE(sniffer.ok());
  // Server i takes the other two as members: i+1 first, then i+2.
  for (int i = 0; i < 3; ++i) {
    spoof_join((i + 1) % 3, i);
    spoof_join((i + 2) % 3, i);
  }
  EXPECT_EQ(sniffer.count(6 + 6), 6 + 6);  // joins and their acknowledgements
  // From the third server's name to the first: the first would pass it to the
  // second, which would pass its payload to the third, and so on round the ring.
  sender_.send(port(2), port(0), nested(60, header(DatagramType::UdpDiscover)));
  EXPECT_EQ(sniffer.count(1, 400ms), 1);
  // A payload that is not one of our datagrams is still relayed: one hop, and
  // the next server drops it as malformed.
  Bytes plain = header(DatagramType::UdpData);
  for (char c : std::string("just bytes")) plain.push_back(static_cast<std::uint8_t>(c));
  sender_.send(port(2), port(0), plain);
  EXPECT_EQ(sniffer.count(2, 400ms), 2);
}

}  // namespace
}  // namespace zantvelk::test
