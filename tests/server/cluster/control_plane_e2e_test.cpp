// What the nodes give away to someone who is not a node: a connection to a
// node port from another address, a forged answer to a relay look-up on the
// bus, a forged UDP member announcement. Each leads nowhere: no relay key
// leaves a node, no relay is joined, no datagram goes to the forger.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/datagram.hpp"
#include "proto/refusals.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/cluster/nats_link.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/udp_peer.hpp"

namespace zantvelk::test {
namespace {

const std::string KEY = "relay-key-of-the-service";

// A TCP listener on 127.0.0.1 that counts what connects to it and keeps the
// bytes it is sent: the forger's end.
class Trap {
 public:
  Trap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Trap() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // Connections accepted so far (none waits: the socket is non-blocking).
  int accepted() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return count_;
      ++count_;
      ::close(c);
    }
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  int count_ = 0;
};

class ControlPlane : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    for (int i = 0; i < 3; ++i) {
      TestServer::Options o;
      o.relay_key = KEY;
      o.udp = true;
      o.timeouts = fast_timeouts();
      o.timeouts.requester_report = 1500ms;
      o.timeouts.target_answer = 1500ms;
      o.timeouts.fallback_request = 3000ms;
      o.timeouts.relay_handover = 3000ms;
      o.timeouts.registered_idle = 20s;
      cluster::ClusterSettings s;
      s.nats_urls = {nats_.url()};
      s.node_addr = "127.0.0.1:0";
      s.node_ip = boost::asio::ip::make_address("127.0.0.1");
      s.timings.heartbeat = 200ms;
      s.timings.node_dead_after = 3s;
      s.timings.locate = 1s;
      o.cluster = s;
      nodes_.push_back(std::make_unique<TestServer>(o));
      ASSERT_NE(nodes_.back()->cluster(), nullptr);
    }
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->linked(); }, 10s));
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->nodes_heard() == 2; }, 10s));
    // The forger: a client of the same NATS.
    io_thread_ = std::thread([this] { io_.run(); });
    cluster::NatsLink::Options lo;
    lo.urls = {nats_.url()};
    lo.events = io_.get_executor();
    lo.on_state = [](bool) {};
    auto link = cluster::NatsLink::open(std::move(lo));
    ASSERT_TRUE(link.has_value());
    forger_ = std::move(*link);
    ASSERT_TRUE(TestServer::wait_until([&] { return forger_->connected(); }, 5s));
  }
  // NATS takes a connection's messages in order: once the forger hears its own
  // message on a subject of its own, every subscription it made before is in
  // place on the server, and nothing published after can go by it.
  bool forger_listens() {
    auto heard = std::make_shared<std::atomic<bool>>(false);
    auto probe = forger_->subscribe("zv.test.forger", io_.get_executor(), [heard](cluster::NatsMessage) { *heard = true; });
    if (!probe) return false;
    kept_.push_back(std::move(*probe));
    const std::vector<std::uint8_t> ping{'p'};
    if (!forger_->publish("zv.test.forger", ping)) return false;
    return TestServer::wait_until([&] { return heard->load(); }, 5s);
  }
  void TearDown() override {
    subscription_.reset();
    kept_.clear();
    forger_.reset();
    work_.reset();
    io_.stop();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // A brokering from node `r` to a Velk on node `t`, up to the relay wait:
  // the requester waits for its joiner under the token.
  struct Waiting {
    std::unique_ptr<OnlineVelk> target;
    std::unique_ptr<RawClient> requester;
    SessionToken token{};
  };
  Waiting relay_waiting(std::size_t r, std::size_t t) {
    Waiting w;
    w.target = std::make_unique<OnlineVelk>(*nodes_[t], KEY);
    EXPECT_TRUE(w.target->registered);
    w.requester = std::make_unique<RawClient>(nodes_[r]->address(), nodes_[r]->port());
    w.requester->send_packet(Packet{msg::ConnectRequest{w.target->id(), KEY}});
    auto accepted = read_kind<msg::ConnectAccepted>(*w.requester, 5s);
    EXPECT_TRUE(accepted);
    if (!accepted) return w;
    w.token = accepted->token;
    EXPECT_TRUE(read_kind<msg::IncomingConnection>(w.target->conn, 5s));
    w.target->conn.send_packet(Packet{msg::CandidateReport{w.token, "a", "b"}});
    EXPECT_TRUE(read_kind<msg::PeerCandidates>(*w.requester, 5s));
    w.requester->send_packet(Packet{msg::FallbackRelayRequest{w.token}});
    EXPECT_TRUE(read_kind<msg::RelayInvite>(w.target->conn, 5s));
    return w;
  }

  NatsServer nats_;
  std::vector<std::unique_ptr<TestServer>> nodes_;
  boost::asio::io_context io_{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread io_thread_;
  std::unique_ptr<cluster::NatsLink> forger_;
  std::unique_ptr<cluster::NatsSubscription> subscription_;
  std::vector<std::unique_ptr<cluster::NatsSubscription>> kept_;
};

// A node port speaks only to the other nodes: from another address (here
// 127.0.0.2, no node's) the connection is closed before anything is read,
// and the relay it names still waits for its real joiner.
TEST_F(ControlPlane, NodePortClosesConnectionsFromOtherAddresses) {
  auto w = relay_waiting(1, 0);
  ASSERT_TRUE(w.requester);
  RawClient stranger("127.0.0.1", nodes_[1]->cluster()->node_port(), "127.0.0.2");
  ASSERT_TRUE(stranger.connected());
  stranger.send_packet(Packet{msg::RelayJoin{w.token, ""}});
  EXPECT_TRUE(stranger.closed_by_peer(5s));  // closed, nothing answered
  // The real joiner, on another node, still gets the relay.
  RawClient joiner(nodes_[2]->address(), nodes_[2]->port());
  joiner.send_packet(Packet{msg::RelayJoin{w.token, KEY}});
  EXPECT_TRUE(read_kind<msg::RelayReady>(joiner, 5s));
  EXPECT_TRUE(read_kind<msg::RelayReady>(*w.requester, 5s));
}

// Someone on the bus answers every relay look-up with an address of its own:
// the joiner's node connects only to a live node's address, so the answer
// leads nowhere, and no relay key ever leaves the node.
TEST_F(ControlPlane, ForgedRelayLookUpAnswerLeadsNowhere) {
  Trap trap;
  cluster::NatsLink* forger = forger_.get();
  const std::string where = "127.0.0.1 " + std::to_string(trap.port());
  auto sub = forger->subscribe("zv.relay.*", io_.get_executor(), [forger, where](cluster::NatsMessage m) {
    const cluster::Bytes answer(where.begin(), where.end());
    if (!m.reply.empty()) forger->publish(m.reply, answer);
  });
  ASSERT_TRUE(sub.has_value());
  subscription_ = std::move(*sub);
  ASSERT_TRUE(forger_listens());
  // No relay waits for this token anywhere: only the forger answers.
  RawClient joiner(nodes_[2]->address(), nodes_[2]->port());
  joiner.send_packet(Packet{msg::RelayJoin{token_of(0x42), KEY}});
  EXPECT_EQ(read_refusal(joiner, 5s), refusal::INVALID_RELAY_TOKEN);
  EXPECT_EQ(trap.accepted(), 0);
}

// The relay key is checked by the node the joiner's Velk presented it to; a
// bridged join carries none, and the requester's node takes it from a node.
TEST_F(ControlPlane, RelayKeyIsCheckedWhereItWasPresented) {
  auto w = relay_waiting(1, 0);
  ASSERT_TRUE(w.requester);
  RawClient wrong(nodes_[2]->address(), nodes_[2]->port());
  wrong.send_packet(Packet{msg::RelayJoin{w.token, "not-the-key"}});
  EXPECT_EQ(read_refusal(wrong, 5s), refusal::INVALID_RELAY_KEY);
  RawClient joiner(nodes_[2]->address(), nodes_[2]->port());
  joiner.send_packet(Packet{msg::RelayJoin{w.token, KEY}});
  ASSERT_TRUE(read_kind<msg::RelayReady>(joiner, 5s));
  ASSERT_TRUE(read_kind<msg::RelayReady>(*w.requester, 5s));
  const std::vector<std::uint8_t> hello{'h', 'i'};
  ASSERT_TRUE(w.requester->send_bytes(hello));
  EXPECT_EQ(joiner.read_bytes(hello.size(), 5s), hello);
}

// Someone on the bus announces a member of a live session on "its node" (an
// address of its own, under a name no node has, and under a live node's name):
// the member's datagrams still go nowhere but to its real partner's node.
TEST_F(ControlPlane, ForgedUdpAnnouncementLeadsNowhere) {
  auto target = std::make_unique<OnlineVelk>(*nodes_[0], KEY);
  ASSERT_TRUE(target->registered);
  RawClient requester(nodes_[1]->address(), nodes_[1]->port());
  requester.send_packet(Packet{msg::ConnectRequest{target->id(), KEY}});
  auto accepted = read_kind<msg::ConnectAccepted>(requester, 5s);
  ASSERT_TRUE(accepted);
  const SessionToken token = accepted->token;
  UdpPeer a(nodes_[0]->port());
  bool joined = false;
  for (int i = 0; i < 20 && !joined; ++i) {
    a.send(DatagramType::UdpJoin, token);
    auto got = a.receive();
    joined = got && got->size() == DATAGRAM_HEADER_LEN;
  }
  ASSERT_TRUE(joined);

  UdpPeer forger_end(1);  // only its own port matters
  const std::string forged_node = "127.0.0.1 " + std::to_string(forger_end.port());
  for (const std::string& name : {std::string("f00dfacef00dface"), std::string("node-of-nobody")}) {
    const std::string text = name + " " + forged_node + " 127.0.0.1 " + std::to_string(forger_end.port());
    cluster::Bytes payload(token.begin(), token.end());
    payload.insert(payload.end(), text.begin(), text.end());
    ASSERT_TRUE(forger_->publish("zv.udp", payload));
  }
  // Under the name of a live node too: its heartbeats give another address.
  // (The test cannot know the node's name; the heartbeats on the bus tell.)
  std::atomic<bool> taken{false};
  std::atomic<bool> sent{false};
  std::string borrowed;  // the live node's name, written before `sent`
  auto sub = forger_->subscribe("zv.heartbeat", io_.get_executor(), [&, token](cluster::NatsMessage m) {
    if (taken.exchange(true)) return;
    const std::string beat(m.data.begin(), m.data.end());
    borrowed = beat.substr(0, beat.find(' '));
    const std::string text = borrowed + " " + forged_node + " 127.0.0.1 " + std::to_string(forger_end.port());
    cluster::Bytes payload(token.begin(), token.end());
    payload.insert(payload.end(), text.begin(), text.end());
    forger_->publish("zv.udp", payload);
    sent.store(true);
  });
  ASSERT_TRUE(sub.has_value());
  ASSERT_TRUE(TestServer::wait_until([&] { return sent.load(); }, 5s));
  // The member's node has refused all three (the one under its own name it
  // takes for its own and ignores).
  cluster::ClusterNode& members_node = *nodes_[0]->cluster();
  const std::size_t refusals = borrowed == members_node.name() ? 2 : 3;
  ASSERT_TRUE(TestServer::wait_until([&] { return members_node.udp().members_refused() >= refusals; }, 10s));
  for (int i = 0; i < 5; ++i) a.send(DatagramType::UdpData, token, {'x', static_cast<std::uint8_t>(i)});
  EXPECT_FALSE(forger_end.receive());
}

// A reader of the bus sees grants, relay look-ups and UDP announcements of a
// brokering whose relay and UDP session cross nodes, and none of them names
// the token: they carry its hash.
TEST_F(ControlPlane, GrantsLookUpsAndAnnouncementsCarryNoToken) {
  struct Seen {
    std::mutex mutex;
    std::vector<cluster::NatsMessage> messages;
  } seen;
  for (const char* subject : {"zv.grant", "zv.udp", "zv.relay.*"}) {
    auto sub = forger_->subscribe(subject, io_.get_executor(), [&seen](cluster::NatsMessage m) {
      std::lock_guard lock(seen.mutex);
      seen.messages.push_back(std::move(m));
    });
    ASSERT_TRUE(sub.has_value());
    kept_.push_back(std::move(*sub));
  }
  ASSERT_TRUE(forger_listens());
  auto w = relay_waiting(1, 0);
  ASSERT_TRUE(w.requester);
  RawClient joiner(nodes_[2]->address(), nodes_[2]->port());
  joiner.send_packet(Packet{msg::RelayJoin{w.token, KEY}});
  ASSERT_TRUE(read_kind<msg::RelayReady>(joiner, 5s));
  UdpPeer a(nodes_[0]->port());
  UdpPeer b(nodes_[2]->port());
  ASSERT_TRUE(a.join(w.token));
  ASSERT_TRUE(b.join(w.token));
  // Both members heard each other: the grant and both announcements went by.
  bool crossed = false;
  for (int i = 0; i < 30 && !crossed; ++i) {
    a.send(DatagramType::UdpData, w.token, {'o', 'k'});
    for (auto got = b.receive(); got && !crossed; got = b.receive()) crossed = *got == std::vector<std::uint8_t>{'o', 'k'};
  }
  ASSERT_TRUE(crossed);
  std::string hex;
  for (auto byte : w.token) {
    const char digits[] = "0123456789abcdef";
    hex.push_back(digits[byte >> 4]);
    hex.push_back(digits[byte & 15]);
  }
  std::lock_guard lock(seen.mutex);
  std::size_t grants = 0, announcements = 0, look_ups = 0;
  for (const auto& m : seen.messages) {
    grants += m.subject == "zv.grant";
    announcements += m.subject == "zv.udp";
    look_ups += m.subject.rfind("zv.relay.", 0) == 0;
    EXPECT_EQ(m.subject.find(hex), std::string::npos) << m.subject;
    const auto at = std::search(m.data.begin(), m.data.end(), w.token.begin(), w.token.end());
    EXPECT_EQ(at, m.data.end()) << m.subject << " carries the token";
    const std::string text(m.data.begin(), m.data.end());
    EXPECT_EQ(text.find(hex), std::string::npos) << m.subject;
  }
  EXPECT_GE(grants, 1u);
  EXPECT_GE(announcements, 2u);
  EXPECT_GE(look_ups, 1u);
}

}  // namespace
}  // namespace zantvelk::test
