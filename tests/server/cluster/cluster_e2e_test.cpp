// Three nodes and one nats-server on loopback, each node a full server with its
// own port and node address. Every road with the Velks spread over the nodes:
// presence, brokering with both reports, the relay bridged between two nodes,
// wake, the registry's conflict and replay rules, UDP grants, a UDP relay
// session with members on two nodes, the refusals; a
// race of two nodes for one ID; a node killed with SIGKILL; NATS going away
// and coming back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "proto/datagram.hpp"
#include "proto/refusals.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/ops/metrics.hpp"
#include "proto/registration_proof.hpp"
#include "tests/support/colliding_keys.hpp"
#include "tests/support/http_get.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/udp_peer.hpp"

namespace zantvelk::test {
namespace {

// Limits long enough for three hops over NATS under the sanitizers, short
// enough to keep the waits of the refusal cases small.
Timeouts cluster_timeouts() {
  Timeouts t = fast_timeouts();
  t.requester_report = 1500ms;
  t.target_answer = 1500ms;
  t.fallback_request = 3000ms;
  t.relay_handover = 3000ms;
  t.registered_idle = 20s;
  return t;
}

cluster::ClusterTimings cluster_timings() {
  cluster::ClusterTimings t;
  t.heartbeat = 200ms;
  t.node_dead_after = 3s;
  t.remote_send = 5s;
  t.locate = 1s;
  // A node cut off from NATS decides alone this soon (within a Velk's wait
  // for its answer here).
  t.claim_wait = 1s;
  return t;
}

cluster::ClusterSettings node_settings(const NatsServer& nats) {
  cluster::ClusterSettings s;
  s.nats_urls = {nats.url()};
  s.node_addr = "127.0.0.1:0";
  s.node_ip = boost::asio::ip::make_address("127.0.0.1");
  s.node_port = 0;
  s.timings = cluster_timings();
  return s;
}

// A registration on `node` with `key` (at `timestamp`, default now): the open
// connection and whether it was acknowledged (or the refusal text).
struct Registration {
  RawClient conn;
  bool ok = false;
  std::string refusal;
};

Registration register_at(TestServer& node, const TestKey& key, std::optional<std::uint64_t> timestamp = {}) {
  Registration r{RawClient(node.address(), node.port()), false, {}};
  r.conn.send_packet(Packet{key.register_message(timestamp)});
  auto answer = r.conn.read_packet(5s);
  if (answer && std::holds_alternative<msg::RegisterAck>(*answer)) r.ok = true;
  if (answer && std::holds_alternative<msg::ServerError>(*answer)) r.refusal = std::get<msg::ServerError>(*answer).text;
  return r;
}

std::vector<VelkId> presence(TestServer& node, std::vector<VelkId> ids) {
  RawClient c(node.address(), node.port());
  c.send_packet(Packet{msg::PresenceQuery{std::move(ids), ""}});
  auto reply = read_kind<msg::PresenceReply>(c, 5s);
  return reply ? reply->velk_ids : std::vector<VelkId>{9};  // a value no test expects
}

bool online_at(TestServer& node, VelkId id) { return presence(node, {id}) == std::vector<VelkId>{id}; }

// The opening of a brokering: the requester's connection and what each side heard.
struct Brokering {
  RawClient requester;
  std::optional<SessionToken> token;  // of the requester's ConnectAccepted
  bool target_told = false;           // the target heard an IncomingConnection
  bool opened() const { return token && target_told; }
};

class ClusterE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    for (int i = 0; i < 3; ++i) {
      TestServer::Options o;
      o.timeouts = cluster_timeouts();
      o.cluster = node_settings(nats_);
      o.udp = true;
      o.node_name = "node" + std::to_string(i + 1);
      nodes_.push_back(std::make_unique<TestServer>(o));
      ASSERT_NE(nodes_.back()->cluster(), nullptr);
    }
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->linked(); }, 10s));
    // Node connections and UDP announcements are taken only from nodes heard of.
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->nodes_heard() == 2; }, 10s));
  }

  TestServer& n1() { return *nodes_[0]; }
  TestServer& n2() { return *nodes_[1]; }
  TestServer& n3() { return *nodes_[2]; }

  // A requester on `requester_node` asks for `target`, whose session is
  // `target_conn` (on any node): the requester must hear ConnectAccepted, and
  // the target an IncomingConnection with the same token. Each miss fails the
  // test without stopping it; a caller that cannot go on without the opening
  // asserts on what it needs (`opened()`, or only `token`).
  Brokering open_brokering(TestServer& requester_node, VelkId target, RawClient& target_conn) {
    Brokering b{RawClient(requester_node.address(), requester_node.port()), std::nullopt};
    b.requester.send_packet(Packet{msg::ConnectRequest{target, ""}});
    auto accepted = read_kind<msg::ConnectAccepted>(b.requester, 5s);
    EXPECT_TRUE(accepted) << "no ConnectAccepted for Velk " << target;
    if (!accepted) return b;
    b.token = accepted->token;
    auto incoming = read_kind<msg::IncomingConnection>(target_conn, 5s);
    EXPECT_TRUE(incoming) << "no IncomingConnection at Velk " << target;
    if (!incoming) return b;
    b.target_told = true;
    EXPECT_EQ(incoming->token, accepted->token);
    return b;
  }

  NatsServer nats_;
  std::vector<std::unique_ptr<TestServer>> nodes_;
};

TEST_F(ClusterE2e, PresenceSeesVelksOfEveryNode) {
  OnlineVelk a(n1());
  OnlineVelk b(n2());
  ASSERT_TRUE(a.registered && b.registered);
  const VelkId nobody = 100000001;
  EXPECT_EQ(presence(n3(), {a.id(), nobody, b.id(), a.id()}), (std::vector<VelkId>{a.id(), b.id(), a.id()}));
  EXPECT_EQ(presence(n1(), {b.id()}), std::vector<VelkId>{b.id()});

  a.conn.close();
  EXPECT_TRUE(TestServer::wait_until([&] { return presence(n2(), {a.id(), b.id()}) == std::vector<VelkId>{b.id()}; }, 5s));
}

// Requester on node 2, target on node 1, the target's relay connection on node 3.
TEST_F(ClusterE2e, BrokeringWithBothReportsThenRelayAcrossNodes) {
  OnlineVelk target(n1());
  ASSERT_TRUE(target.registered);

  auto brokering = open_brokering(n2(), target.id(), target.conn);
  ASSERT_TRUE(brokering.opened());
  RawClient& requester = brokering.requester;
  const SessionToken token = *brokering.token;

  requester.send_packet(Packet{msg::CandidateReport{token, "req-a", "req-b"}});
  auto theirs = read_kind<msg::PeerCandidates>(target.conn, 5s);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*theirs, (msg::PeerCandidates{token, "req-a", "req-b"}));

  target.conn.send_packet(Packet{msg::CandidateReport{token, "tgt-a", "tgt-b"}});
  auto ours = read_kind<msg::PeerCandidates>(requester, 5s);
  ASSERT_TRUE(ours);
  EXPECT_EQ(*ours, (msg::PeerCandidates{token, "tgt-a", "tgt-b"}));

  // The grant of the token is honoured by the UDP service of another node.
  {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(n3().port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::array<std::uint8_t, DATAGRAM_HEADER_LEN> join{};
    write_datagram_header(DatagramType::UdpJoin, token, join);
    bool acked = false;
    for (int i = 0; i < 20 && !acked; ++i) {
      ::sendto(fd, join.data(), join.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::array<std::uint8_t, 64> got{};
      const auto n = ::recv(fd, got.data(), got.size(), 0);
      acked = n == static_cast<ssize_t>(DATAGRAM_HEADER_LEN) && got[4] == static_cast<std::uint8_t>(DatagramType::UdpJoinAck);
    }
    ::close(fd);
    EXPECT_TRUE(acked);
  }

  requester.send_packet(Packet{msg::FallbackRelayRequest{token}});
  auto invite = read_kind<msg::RelayInvite>(target.conn, 5s);
  ASSERT_TRUE(invite);
  EXPECT_EQ(invite->token, token);

  RawClient joiner(n3().address(), n3().port());
  joiner.send_packet(Packet{msg::RelayJoin{token, ""}});
  // Early bytes from both sides, before either has read RelayReady.
  const std::vector<std::uint8_t> early_j{'j', '0'};
  const std::vector<std::uint8_t> early_r{'r', '0'};
  ASSERT_TRUE(joiner.send_bytes(early_j));
  ASSERT_TRUE(read_kind<msg::RelayReady>(joiner, 5s));
  ASSERT_TRUE(read_kind<msg::RelayReady>(requester, 5s));
  ASSERT_TRUE(requester.send_bytes(early_r));

  constexpr std::size_t N = 100000;
  std::vector<std::uint8_t> to_joiner(N), to_requester(N);
  for (std::size_t i = 0; i < N; ++i) {
    to_joiner[i] = static_cast<std::uint8_t>(i * 7);
    to_requester[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  std::thread send_r([&] { requester.send_bytes(to_joiner); });
  std::thread send_j([&] { joiner.send_bytes(to_requester); });
  auto at_joiner = joiner.read_bytes(N + 2, 10s);
  auto at_requester = requester.read_bytes(N + 2, 10s);
  send_r.join();
  send_j.join();
  ASSERT_EQ(at_joiner.size(), N + 2);
  ASSERT_EQ(at_requester.size(), N + 2);
  EXPECT_TRUE(std::equal(early_r.begin(), early_r.end(), at_joiner.begin()));
  EXPECT_TRUE(std::equal(early_j.begin(), early_j.end(), at_requester.begin()));
  EXPECT_TRUE(std::equal(to_joiner.begin(), to_joiner.end(), at_joiner.begin() + 2));
  EXPECT_TRUE(std::equal(to_requester.begin(), to_requester.end(), at_requester.begin() + 2));

  // Half-close passes through both hops; the other direction stays open.
  requester.shutdown_send();
  EXPECT_TRUE(joiner.closed_by_peer(5s));  // end of stream, and it may still send
  const std::vector<std::uint8_t> late{'l', 'a', 't', 'e'};
  ASSERT_TRUE(joiner.send_bytes(late));
  EXPECT_EQ(requester.read_bytes(late.size(), 5s), late);
  joiner.shutdown_send();
  EXPECT_TRUE(requester.closed_by_peer(5s));
}

// A reset of either Velk of a relay bridged between two nodes ends the relay
// of the other at once, as on one node: its node closes its connection while
// it still has its own sending side open.
TEST_F(ClusterE2e, ResetOfOneVelkOfABridgedRelayClosesTheOther) {
  for (const bool joiner_resets : {true, false}) {
    SCOPED_TRACE(joiner_resets ? "the joiner resets" : "the requester resets");
    OnlineVelk target(n1());
    ASSERT_TRUE(target.registered);
    auto brokering = open_brokering(n2(), target.id(), target.conn);
    ASSERT_TRUE(brokering.opened());
    RawClient& requester = brokering.requester;
    const SessionToken token = *brokering.token;
    requester.send_packet(Packet{msg::CandidateReport{token, "req-a", "req-b"}});
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(target.conn, 5s));
    target.conn.send_packet(Packet{msg::CandidateReport{token, "tgt-a", "tgt-b"}});
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(requester, 5s));
    requester.send_packet(Packet{msg::FallbackRelayRequest{token}});
    ASSERT_TRUE(read_kind<msg::RelayInvite>(target.conn, 5s));
    RawClient joiner(n3().address(), n3().port());
    joiner.send_packet(Packet{msg::RelayJoin{token, ""}});
    ASSERT_TRUE(read_kind<msg::RelayReady>(joiner, 5s));
    ASSERT_TRUE(read_kind<msg::RelayReady>(requester, 5s));
    const std::vector<std::uint8_t> hello{'h', 'i'};
    ASSERT_TRUE(requester.send_bytes(hello));
    ASSERT_EQ(joiner.read_bytes(hello.size(), 5s), hello);

    RawClient& resetting = joiner_resets ? joiner : requester;
    RawClient& other = joiner_resets ? requester : joiner;
    TestServer& other_node = joiner_resets ? n2() : n3();
    resetting.reset();
    EXPECT_TRUE(other.closed_by_peer(5s));
    EXPECT_TRUE(other_node.wait_quiet(0, 5s));  // its relay has ended, not just half-closed
  }
}

// Member A talks to node 1, member B to node 2: each sends to and hears from
// its own node, and the datagrams cross between the node sockets.
TEST_F(ClusterE2e, UdpRelaySessionWithMembersOnTwoNodes) {
  OnlineVelk target(n1());
  ASSERT_TRUE(target.registered);
  const auto brokering = open_brokering(n2(), target.id(), target.conn);
  ASSERT_TRUE(brokering.opened());
  const SessionToken token = *brokering.token;

  UdpPeer a(n1().port());
  UdpPeer b(n2().port());
  ASSERT_TRUE(a.join(token));  // the grant was made on node 2
  ASSERT_TRUE(b.join(token));

  // Sends until `to` hears exactly `payload`: the two nodes learn of each
  // other's member over NATS, so the first datagrams may find no partner yet.
  const auto arrives = [&](UdpPeer& from, UdpPeer& to, const std::vector<std::uint8_t>& payload) {
    for (int i = 0; i < 30; ++i) {
      from.send(DatagramType::UdpData, token, payload);
      for (auto got = to.receive(); got; got = to.receive()) {
        if (*got == payload) return true;
      }
    }
    return false;
  };
  const std::vector<std::uint8_t> one{0xa5};
  std::vector<std::uint8_t> big(1200);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
  EXPECT_TRUE(arrives(a, b, one));
  EXPECT_TRUE(arrives(a, b, big));
  EXPECT_TRUE(arrives(b, a, one));
  EXPECT_TRUE(arrives(b, a, big));

  // What must not cross: a payload that is one of our datagrams, and a
  // datagram on a node socket from an address that is no node of the session.
  // Each is followed by a marker; the marker is the first thing the member hears.
  UdpPeer stranger(n2().cluster()->node_port());
  std::vector<std::uint8_t> ours(DATAGRAM_HEADER_LEN);
  write_datagram_header(DatagramType::UdpJoin, token, std::span(ours).first<DATAGRAM_HEADER_LEN>());
  const std::vector<std::uint8_t> marker{'m', 'k'};
  a.send(DatagramType::UdpData, token, ours);
  stranger.send(DatagramType::UdpData, token, {'f', 'o', 'r'});
  a.send(DatagramType::UdpData, token, marker);
  EXPECT_EQ(b.receive(), marker);
}

// Members on nodes 1 and 2: a third address is dropped without a reply on
// every node, the members' own and one with none, and the two go on.
TEST_F(ClusterE2e, ThirdUdpMemberIsDroppedOnEveryNode) {
  OnlineVelk target(n1());
  ASSERT_TRUE(target.registered);
  const auto brokering = open_brokering(n2(), target.id(), target.conn);
  ASSERT_TRUE(brokering.opened());
  const SessionToken token = *brokering.token;
  UdpPeer a(n1().port());
  UdpPeer b(n2().port());
  ASSERT_TRUE(a.join(token));
  ASSERT_TRUE(b.join(token));
  const std::vector<std::uint8_t> hello{'h', 'i'};
  const auto arrives = [&](UdpPeer& from, UdpPeer& to) {
    for (int i = 0; i < 30; ++i) {
      from.send(DatagramType::UdpData, token, hello);
      for (auto got = to.receive(); got; got = to.receive()) {
        if (*got == hello) return true;
      }
    }
    return false;
  };
  // Both nodes know of the other's member once a datagram has crossed; the
  // third node, which no datagram of theirs passes, once both announcements
  // have reached it.
  ASSERT_TRUE(arrives(a, b));
  ASSERT_TRUE(arrives(b, a));
  ASSERT_TRUE(TestServer::wait_until([&] { return n3().cluster()->udp().members_heard() >= 2; }, 10s));
  for (TestServer* node : {&n3(), &n1(), &n2()}) {
    SCOPED_TRACE("third address at port " + std::to_string(node->port()));
    UdpPeer third(node->port());
    std::optional<std::vector<std::uint8_t>> answer;
    for (int i = 0; i < 5 && !answer; ++i) {  // as long as a member needs to be acknowledged
      third.send(DatagramType::UdpJoin, token);
      answer = third.receive();
    }
    EXPECT_FALSE(answer) << "a third address was answered";
    // Nor does it hear the members, or they it.
    third.send(DatagramType::UdpData, token, {'x'});
    a.send(DatagramType::UdpData, token, hello);
    EXPECT_FALSE(third.receive());
  }
  EXPECT_TRUE(arrives(a, b));
  EXPECT_TRUE(arrives(b, a));
}

TEST_F(ClusterE2e, WakeThroughAHelperOnAnotherNode) {
  OnlineVelk helper(n1());
  ASSERT_TRUE(helper.registered);
  const std::string id = std::to_string(helper.id());

  RawClient requester(n3().address(), n3().port());
  requester.send_packet(Packet{msg::WakeRequest{helper.id(), "wake 00:11:22:33:44:55", ""}});
  auto result = read_kind<msg::WakeResult>(requester, 5s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (msg::WakeResult{true, "Wake-on-LAN forwarded via helper Velk " + id}));
  auto forward = read_kind<msg::WakeForward>(helper.conn, 5s);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->wake_text, "wake 00:11:22:33:44:55");

  RawClient offline(n2().address(), n2().port());
  offline.send_packet(Packet{msg::WakeRequest{100000001, "", ""}});
  auto none = read_kind<msg::WakeResult>(offline, 5s);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (msg::WakeResult{false, "Helper Velk 100000001 is offline"}));
}

TEST_F(ClusterE2e, RefusalsAcrossNodes) {
  // Offline target.
  {
    RawClient c(n2().address(), n2().port());
    c.send_packet(Packet{msg::ConnectRequest{100000001, ""}});
    EXPECT_EQ(read_refusal(c, 5s), refusal::TARGET_OFFLINE);
  }
  // A relay token nobody waits on, on any node.
  {
    RawClient c(n3().address(), n3().port());
    c.send_packet(Packet{msg::RelayJoin{token_of(0x5a), ""}});
    EXPECT_EQ(read_refusal(c, 5s), refusal::INVALID_RELAY_TOKEN);
  }
  // The target's session ended after the brokering: its invitation cannot be
  // queued on its node.
  {
    auto target = std::make_unique<OnlineVelk>(n1());
    ASSERT_TRUE(target->registered);
    auto brokering = open_brokering(n2(), target->id(), target->conn);
    ASSERT_TRUE(brokering.opened());
    RawClient& requester = brokering.requester;
    target.reset();
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(requester, 6s));
    requester.send_packet(Packet{msg::FallbackRelayRequest{*brokering.token}});
    EXPECT_EQ(read_refusal(requester, 5s), refusal::TARGET_UNREACHABLE);
  }
  // Nobody joins; then a wrong token.
  {
    OnlineVelk target(n1());
    ASSERT_TRUE(target.registered);
    auto brokering = open_brokering(n2(), target.id(), target.conn);
    ASSERT_TRUE(brokering.opened());
    RawClient& requester = brokering.requester;
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(requester, 6s));
    requester.send_packet(Packet{msg::FallbackRelayRequest{*brokering.token}});
    ASSERT_TRUE(read_kind<msg::RelayInvite>(target.conn, 5s));
    EXPECT_EQ(read_refusal(requester, 6s), refusal::RELAY_HANDSHAKE_TIMED_OUT);

    RawClient again(n3().address(), n3().port());
    again.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(again, 6s));
    again.send_packet(Packet{msg::FallbackRelayRequest{token_of(1)}});
    EXPECT_EQ(read_refusal(again, 5s), refusal::INVALID_FALLBACK_TOKEN);
  }
}

TEST_F(ClusterE2e, ConflictReplayAndTheNewestSessionAcrossNodes) {
  const TestKey key_a(SEED_A);
  const TestKey key_b(SEED_B);
  ASSERT_EQ(key_a.id(), SHARED_ID);
  ASSERT_EQ(key_b.id(), SHARED_ID);
  const std::uint64_t now = wall_clock_seconds();

  auto held = register_at(n1(), key_a, now);
  ASSERT_TRUE(held.ok) << held.refusal;
  // Another key, on another node, while the holder lives.
  auto other = register_at(n2(), key_b, now + 1);
  EXPECT_EQ(other.refusal, refusal::ID_HELD_BY_OTHER_KEY);
  // The same signed registration captured and sent to another node.
  auto replayed = register_at(n3(), key_a, now);
  EXPECT_EQ(replayed.refusal, refusal::TIMESTAMP_REQUIRED);

  // The same key signed afresh wins on node 2; queued messages go there now.
  auto newer = register_at(n2(), key_a, now + 2);
  ASSERT_TRUE(newer.ok) << newer.refusal;
  const auto brokering = open_brokering(n3(), SHARED_ID, newer.conn);
  ASSERT_TRUE(brokering.token);
  EXPECT_FALSE(read_kind<msg::IncomingConnection>(held.conn, 300ms));

  // The first session ending leaves the newer one online.
  held.conn.close();
  EXPECT_FALSE(TestServer::wait_until([&] { return !online_at(n1(), SHARED_ID); }, 500ms));
  // Once the ID is offline everywhere, the other key may take it, and the
  // earlier registration cannot come back.
  newer.conn.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return !online_at(n3(), SHARED_ID); }, 5s));
  auto stale = register_at(n1(), key_a, now + 2);
  EXPECT_EQ(stale.refusal, refusal::TIMESTAMP_REQUIRED);
  auto taken = register_at(n3(), key_b, now + 3);
  EXPECT_TRUE(taken.ok) << taken.refusal;
}

// Two nodes, two keys, one ID, many rounds: each round the two register at the
// same moment and exactly one is acknowledged.
TEST_F(ClusterE2e, RaceForOneIdHasOneWinnerEachRound) {
  const TestKey key_a(SEED_A);
  const TestKey key_b(SEED_B);
  constexpr int ROUNDS = 15;
  const std::uint64_t base = wall_clock_seconds() - 100;  // fresh within the window, distinct per round
  for (int round = 0; round < ROUNDS; ++round) {
    const std::uint64_t ts = base + static_cast<std::uint64_t>(round);
    std::optional<Registration> ra, rb;
    std::barrier start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      ra.emplace(register_at(n1(), key_a, ts));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      rb.emplace(register_at(n2(), key_b, ts));
    });
    ta.join();
    tb.join();
    ASSERT_NE(ra->ok, rb->ok) << "round " << round << ": " << ra->refusal << " / " << rb->refusal;
    EXPECT_EQ((ra->ok ? rb : ra)->refusal, refusal::ID_HELD_BY_OTHER_KEY) << "round " << round;
    (ra->ok ? ra : rb)->conn.close();
    ASSERT_TRUE(TestServer::wait_until([&] { return !online_at(n3(), SHARED_ID); }, 5s)) << "round " << round;
  }
}

// Copies of one Register sent at once to all three nodes: one is acknowledged.
TEST_F(ClusterE2e, CopiesOfOneRegisterAtEveryNodeAreAcknowledgedOnce) {
  const TestKey key;
  const std::uint64_t ts = wall_clock_seconds();
  constexpr int COPIES = 21;
  std::vector<std::optional<Registration>> got(COPIES);
  std::barrier start(COPIES);
  std::vector<std::thread> threads;
  for (int i = 0; i < COPIES; ++i) {
    threads.emplace_back([&, i] {
      TestServer& node = *nodes_[static_cast<std::size_t>(i % 3)];
      start.arrive_and_wait();
      got[static_cast<std::size_t>(i)].emplace(register_at(node, key, ts));
    });
  }
  for (auto& t : threads) t.join();
  int acknowledged = 0;
  for (const auto& r : got) {
    if (r->ok) {
      ++acknowledged;
    } else {
      EXPECT_EQ(r->refusal, refusal::TIMESTAMP_REQUIRED);
    }
  }
  EXPECT_EQ(acknowledged, 1);
}

// The built server as a fourth node, killed without a chance to say goodbye.
TEST_F(ClusterE2e, KilledNodesVelksGoOfflineEverywhere) {
  const std::string nats_url = nats_.url();
  auto node = start_node([&](const NodePorts& ports) {
    auto env = clean_environment();
    env.push_back("ZANTVELK_CLUSTER=" + nats_url);
    env.push_back("ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(ports.node));
    return env;
  });
  ASSERT_TRUE(node.process->started()) << node.process->start_error();
  ASSERT_TRUE(node.banner) << node.process->err();
  const std::uint16_t port = node.port();
  ASSERT_NE(port, 0) << *node.banner;

  TestKey key;
  RawClient velk("127.0.0.1", port);
  velk.send_packet(Packet{key.register_message()});
  auto ack = velk.read_packet(5s);
  ASSERT_TRUE(ack && std::holds_alternative<msg::RegisterAck>(*ack))
      << (ack ? int(ack->index()) : -1) << node.process->err();
  // Seen elsewhere once the node has joined (it may register before it has).
  ASSERT_TRUE(TestServer::wait_until([&] { return online_at(n1(), key.id()); }, 10s));

  node.process->kill();
  const auto killed = std::chrono::steady_clock::now();
  // Every node's own clock of the dead node's silence runs out at its own time:
  // the one asked below included.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return !online_at(n1(), key.id()) && !online_at(n2(), key.id()) && !online_at(n3(), key.id()); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 10s);
  RawClient requester(n3().address(), n3().port());
  requester.send_packet(Packet{msg::ConnectRequest{key.id(), ""}});
  EXPECT_EQ(read_refusal(requester, 5s), refusal::TARGET_OFFLINE);
}

TEST_F(ClusterE2e, NatsGoneAndBack) {
  OnlineVelk a(n1());
  auto leaving = std::make_unique<OnlineVelk>(n1());
  ASSERT_TRUE(a.registered && leaving->registered);
  const VelkId left = leaving->id();
  ASSERT_TRUE(online_at(n2(), a.id()));

  // The metrics say so, when the node exposes them.
  auto metric = [](const char* name) { return test::sample_value(metrics::render(), name); };
  ASSERT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 1; }, 5s));
  const double losses = metric("zantvelk_cluster_link_losses_total").value_or(-1);

  nats_.stop();
  ASSERT_TRUE(TestServer::wait_until([&] { return !n1().cluster()->linked(); }, 10s));
  for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return !n->cluster()->linked(); }, 10s));
  EXPECT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 0; }, 5s));
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return metric("zantvelk_cluster_link_losses_total").value_or(-1) >= losses + 3; }, 5s));
  // Its session ends while the bucket cannot be told.
  leaving.reset();
  ASSERT_TRUE(TestServer::wait_until([&] { return !online_at(n1(), left); }, 5s));
  // Node 1 serves its own Velks on its own: presence, a new registration, brokering.
  EXPECT_TRUE(online_at(n1(), a.id()));
  OnlineVelk b(n1());
  ASSERT_TRUE(b.registered);
  open_brokering(n1(), b.id(), b.conn);

  ASSERT_TRUE(nats_.start());
  const auto back = std::chrono::steady_clock::now();
  // Both registrations are seen from the other nodes again, well within 10 s.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return presence(n3(), {a.id(), left, b.id()}) == std::vector<VelkId>{a.id(), b.id()}; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->linked(); }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
  EXPECT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 1; }, 5s));
  const auto check = test::promtool_check_metrics(metrics::render());
  EXPECT_EQ(check.exit_code, 0) << check.output;
  open_brokering(n2(), b.id(), b.conn);
}

}  // namespace
}  // namespace zantvelk::test
