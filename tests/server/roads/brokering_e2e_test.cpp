// Two Velks connect: brokering, the fallback relay and wake-on-LAN on the wire.

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "proto/registration_proof.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

// The same seed gives the same bytes on every run, because the standard fixes the output of
// mt19937. Each byte is the low eight bits of one draw. Callers use a different seed for each
// stream, so bytes that arrive on the wrong connection or in the wrong direction show up as a
// mismatch.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

// A requester that has been through the brokering: it holds the token and the
// PeerCandidates it received.
struct Brokered {
  RawClient conn;
  SessionToken token{};
  // Empty when the brokering broke off early or no answer came in time. Callers must check it
  // before they rely on the token.
  std::optional<msg::PeerCandidates> peer;
};

// Brokers a connection to `target`, answering as the target with `target_report`
// (nothing when empty).
Brokered broker(TestServer& server, OnlineVelk& target, bool target_answers = true,
                std::string relay_key = {}) {
  // The token starts as all zeros and peer as empty, and this is the state a caller gets back if
  // the exchange stops before both sides have their first message.
  Brokered b{RawClient(server.address(), server.port()), {}, std::nullopt};
  b.conn.send_packet(Packet{msg::ConnectRequest{target.id(), relay_key}});
  auto incoming = read_kind<msg::IncomingConnection>(target.conn);
  EXPECT_TRUE(incoming);
  auto accepted = read_kind<msg::ConnectAccepted>(b.conn);
  EXPECT_TRUE(accepted);
  // The EXPECT macros record a failure but let the function run on, so this return keeps the empty
  // optionals from being dereferenced below.
  if (!incoming || !accepted) return b;
  EXPECT_EQ(incoming->token, accepted->token);
  b.token = accepted->token;
  // The report deliberately carries a token that was never agreed on. The expectation on the
  // forwarded token therefore holds only if the server fills in the session's token itself.
  b.conn.send_packet(Packet{msg::CandidateReport{token_of(0xEE), "requester-a", "requester-b"}});
  auto forwarded = read_kind<msg::PeerCandidates>(target.conn);
  EXPECT_TRUE(forwarded);
  if (forwarded) {
    EXPECT_EQ(forwarded->token, b.token);  // the session token, not the report's own
    EXPECT_EQ(forwarded->candidate_a, "requester-a");
    EXPECT_EQ(forwarded->candidate_b, "requester-b");
  }
  if (target_answers) {
    // Unlike the requester's report above, this one names the real token. The target's connection
    // stays open across many brokerings, and the tests broker through it again and again.
    target.conn.send_packet(Packet{msg::CandidateReport{b.token, "target-a", "target-b"}});
  }
  b.peer = read_kind<msg::PeerCandidates>(b.conn, 3s);
  return b;
}

// The joiner's connection after a successful RelayJoin.
struct Relay {
  Brokered requester;
  RawClient joiner;
};

// Takes a brokered pair through request, invite, join and ready, and gives up with nullopt at the
// first step that fails. On success both connections are handed over open, with RelayReady already
// read from each, so what the caller reads next is relayed payload.
std::optional<Relay> relay(TestServer& server, OnlineVelk& target,
                           const std::vector<std::uint8_t>& early_requester = {},
                           const std::vector<std::uint8_t>& early_joiner = {}) {
  auto b = broker(server, target);
  if (!b.peer) return std::nullopt;
  b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
  // These bytes follow the request at once, before there is a joiner to receive them. The server
  // may read them together with the packet, so it has to keep them and deliver them ahead of later
  // data.
  if (!early_requester.empty()) b.conn.send_bytes(early_requester);
  auto invite = read_kind<msg::RelayInvite>(target.conn);
  if (!invite || invite->token != b.token) return std::nullopt;
  // The joiner is a new connection rather than the target's registered one, so the target stays
  // online beside the relay and can be invited again.
  RawClient joiner(server.address(), server.port());
  joiner.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
  if (!early_joiner.empty()) joiner.send_bytes(early_joiner);
  if (!read_kind<msg::RelayReady>(joiner)) return std::nullopt;
  if (!read_kind<msg::RelayReady>(b.conn)) return std::nullopt;
  return Relay{std::move(b), std::move(joiner)};
}

TEST(Brokering, OfflineTargetLeavesNothingBehind) {
  TestServer server;
  RawClient c(server.address(), server.port());
  c.send_packet(Packet{msg::ConnectRequest{123456789, ""}});
  // A fresh server has no registrations, so any ID is offline here. The refusal must be followed
  // by a close, and neither a session nor a relay grant may remain.
  EXPECT_EQ(read_refusal(c), "target Velk ID is offline");
  EXPECT_TRUE(c.closed_by_peer(1s));
  EXPECT_TRUE(server.wait_quiet());
  EXPECT_EQ(server.snapshot().udp_relay_grants, 0u);
}

TEST(Brokering, RefusedKeyCreatesNoTokenOrGrant) {
  TestServer::Options o;
  o.relay_key = std::string("k");  // not the literal: GCC 12 warns falsely (-Wrestrict)
  TestServer server(o);
  OnlineVelk target(server, "k");
  ASSERT_TRUE(target.registered);
  RawClient c(server.address(), server.port());
  // The request differs from the configured key only in case, which shows that the comparison is
  // exact.
  c.send_packet(Packet{msg::ConnectRequest{target.id(), "K"}});
  EXPECT_EQ(read_refusal(c), "invalid relay access key");
  // The target must hear nothing of a refused request. Silence can only be shown by waiting, here
  // for 200 ms.
  EXPECT_FALSE(target.conn.read_packet(200ms));
  // The one session still expected is that of the registered target, which stays open. The same
  // count closes most of the tests below.
  EXPECT_TRUE(server.wait_quiet(1));
  EXPECT_EQ(server.snapshot().udp_relay_grants, 0u);
}

TEST(Brokering, BothReportsCross) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  auto b = broker(server, target);
  ASSERT_TRUE(b.peer);
  EXPECT_EQ(b.peer->token, b.token);
  EXPECT_EQ(b.peer->candidate_a, "target-a");
  EXPECT_EQ(b.peer->candidate_b, "target-b");
  // One brokering makes one grant, although two reports went through it.
  EXPECT_EQ(server.snapshot().udp_relay_grants, 1u);
  b.conn.close();
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Brokering, SilentTargetGivesEmptyTextsAfterBothWindows) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  RawClient c(server.address(), server.port());
  c.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
  auto accepted = read_kind<msg::ConnectAccepted>(c);
  ASSERT_TRUE(accepted);
  // Timing starts only once ConnectAccepted has been read, by which time the server may already be
  // inside its first window. If the message took 10 ms to arrive, the measured wait is 10 ms short
  // of the two windows, and the 50 ms allowance below covers that.
  auto start = std::chrono::steady_clock::now();
  auto peer = read_kind<msg::PeerCandidates>(c, 3s);  // no report from either side
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->token, accepted->token);
  EXPECT_EQ(peer->candidate_a, "");
  EXPECT_EQ(peer->candidate_b, "");
  auto t = fast_timeouts();
  EXPECT_GE(waited, t.requester_report + t.target_answer - 50ms);
  // The target's late report finds nobody and the target stays registered.
  target.conn.send_packet(Packet{msg::CandidateReport{accepted->token, "late", "late"}});
  // Packets on one connection are handled in order, so a KeepAlive reply after the late report
  // shows that the report was dealt with and did not end the session.
  target.conn.send_packet(Packet{msg::KeepAlive{}});
  EXPECT_TRUE(read_kind<msg::KeepAlive>(target.conn));
  c.close();
  EXPECT_TRUE(server.wait_quiet(1));
}

// The requester's window for its CandidateReport, then the target's for its
// answer, hit exactly on a clock the test moves.
TEST(Brokering, TheWindowsOfTheReportsEndExactly) {
  // Declared before the server, so it exists when the server starts and is destroyed after it.
  ManualClock clock;
  TestServer server;
  // The windows are read from the running server, so the steps of the clock match the deadlines it
  // really uses.
  const Timeouts t = server.state().timeouts;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  {
    SCOPED_TRACE("both reports a moment before their windows end: carried across");
    RawClient c(server.address(), server.port());
    c.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
    auto accepted = read_kind<msg::ConnectAccepted>(c);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(read_kind<msg::IncomingConnection>(target.conn));
    // The server has to be waiting inside the window before the clock moves. A window opened after
    // the move would be measured from the new time, and the step would miss its edge.
    server.settle();
    clock.advance(t.requester_report - 1ms);
    c.send_packet(Packet{msg::CandidateReport{accepted->token, "requester-a", "requester-b"}});
    auto forwarded = read_kind<msg::PeerCandidates>(target.conn);
    ASSERT_TRUE(forwarded);
    EXPECT_EQ(forwarded->candidate_a, "requester-a");
    server.settle();
    // The target's window opens when the requester's report is forwarded, not with the request. By
    // now the clock has moved by both windows less 2 ms in total, which would be too late if the
    // target's window had started at the request.
    clock.advance(t.target_answer - 1ms);
    target.conn.send_packet(Packet{msg::CandidateReport{accepted->token, "target-a", "target-b"}});
    auto answer = read_kind<msg::PeerCandidates>(c);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->candidate_a, "target-a");
    EXPECT_EQ(answer->candidate_b, "target-b");
  }
  {
    SCOPED_TRACE("the target's window runs out: empty texts, and its late report finds nobody");
    RawClient c(server.address(), server.port());
    c.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
    auto accepted = read_kind<msg::ConnectAccepted>(c);
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(read_kind<msg::IncomingConnection>(target.conn));
    c.send_packet(Packet{msg::CandidateReport{accepted->token, "requester-a", "requester-b"}});
    ASSERT_TRUE(read_kind<msg::PeerCandidates>(target.conn));
    server.settle();
    // The clock moves by the whole window, so the deadline itself already counts as expired. The 5
    // s given to the read below are real time, for the server to wake up and answer.
    clock.advance(t.target_answer);
    auto answer = read_kind<msg::PeerCandidates>(c, 5s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->token, accepted->token);
    EXPECT_EQ(answer->candidate_a, "");
    EXPECT_EQ(answer->candidate_b, "");
    target.conn.send_packet(Packet{msg::CandidateReport{accepted->token, "late", "late"}});
    target.conn.send_packet(Packet{msg::KeepAlive{}});
    EXPECT_TRUE(read_kind<msg::KeepAlive>(target.conn));
  }
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Brokering, RealTimeSilentTargetAboutSixSeconds) {
  TestServer::Options o;
  // Replaces the timeouts the other tests run with by the defaults of the type, so this test
  // really waits.
  o.timeouts = Timeouts{};
  TestServer server(o);
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  RawClient c(server.address(), server.port());
  c.send_packet(Packet{msg::ConnectRequest{target.id(), ""}});
  ASSERT_TRUE(read_kind<msg::ConnectAccepted>(c));
  auto start = std::chrono::steady_clock::now();
  // The read may take longer than the upper bound checked below. An answer after 7.5 s is thus
  // still received and fails on the measured time instead of looking like a missing reply.
  auto peer = read_kind<msg::PeerCandidates>(c, 8s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(peer);
  EXPECT_GE(waited, 5900ms);
  EXPECT_LE(waited, 7000ms);
}

TEST(Brokering, TwoRequestsTwoTokens) {
  // No UDP service here: the grants are purged by the timer, on the runtime
  // clock, which the test moves: the second grant is a millisecond younger.
  ManualClock clock;
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  // The clock stands still until both messages of the first brokering are through, so this is
  // exactly the time at which the first grant is issued.
  const auto first_granted = clock.now();
  auto one = broker(server, target);
  clock.advance(1ms);
  // The first requester's connection is still open here, so the two brokerings to one target exist
  // side by side.
  auto two = broker(server, target);
  ASSERT_TRUE(one.peer && two.peer);
  EXPECT_NE(one.token, two.token);
  EXPECT_EQ(server.snapshot().udp_relay_grants, 2u);
  // The first grant's age reaches its lifetime: purged; the second one is a
  // millisecond short of it: kept.
  clock.advance(first_granted + UDP_GRANT_LIFETIME - clock.now());
  // The purge runs on the server's side, hence the wait. It ends at any count below two, so a
  // purge that wrongly took both grants is caught by the exact count on the next line.
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().udp_relay_grants < 2; }));
  EXPECT_EQ(server.snapshot().udp_relay_grants, 1u);
  // The count alone can't tell which grant survived, so the younger one is looked up by its token.
  EXPECT_TRUE(server.state().udp_relay_grants()->issued_at(two.token));
  // The next purge, one period later, takes it.
  clock.advance(TestServer::Options{}.grant_expiry_period);
  // At the second purge this grant is one period older than lifetime less 1 ms, and so past its
  // lifetime.
  EXPECT_TRUE(TestServer::wait_until([&] { return server.snapshot().udp_relay_grants == 0; }));
}

TEST(Brokering, TargetGoneBeforeInviteIsUnreachableEvenAfterReRegistering) {
  TestServer server;
  auto target = std::make_unique<OnlineVelk>(server);
  ASSERT_TRUE(target->registered);
  auto b = broker(server, *target);
  ASSERT_TRUE(b.peer);
  // The target's session ends and the same key registers again elsewhere.
  target->conn.close();
  // The old registration has to be gone first, so that the next one is clearly a new session under
  // the same ID.
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));
  RawClient again(server.address(), server.port());
  // Signed afresh: a later second than the first registration.
  again.send_packet(Packet{target->key.register_message(wall_clock_seconds() + 1)});
  ASSERT_TRUE(read_kind<msg::RegisterAck>(again));
  b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
  // The ID is online again, yet the request is refused. A brokering stays tied to the target
  // session it began with and doesn't look the ID up anew.
  EXPECT_EQ(read_refusal(b.conn), "target peer unreachable");
  EXPECT_FALSE(again.read_packet(200ms));  // no invite reaches the new session
  b.conn.close();
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, CarriesRandomBytesBothWaysWithEarlyBytesFirst) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  auto early_r = random_bytes(100, 1);
  auto early_j = random_bytes(100, 2);
  auto r = relay(server, target, early_r, early_j);
  ASSERT_TRUE(r);
  auto up = random_bytes(100000, 3);
  auto down = random_bytes(100000, 4);
  // Both directions send at once from their own threads while this one reads. A blocking send of
  // this size could otherwise stall when the socket buffers fill up with nobody reading.
  std::thread a([&] { r->requester.conn.send_bytes(up); });
  std::thread b([&] { r->joiner.send_bytes(down); });
  // The early bytes count too: 100 + 100000 = 100100 bytes are due on each side, and the
  // comparison below wants the early ones in front.
  auto at_joiner = r->joiner.read_bytes(early_r.size() + up.size(), 5s);
  auto at_requester = r->requester.conn.read_bytes(early_j.size() + down.size(), 5s);
  a.join();
  b.join();
  auto expect_j = early_r;
  expect_j.insert(expect_j.end(), up.begin(), up.end());
  auto expect_r = early_j;
  expect_r.insert(expect_r.end(), down.begin(), down.end());
  EXPECT_TRUE(at_joiner == expect_j);
  EXPECT_TRUE(at_requester == expect_r);
  // The pair counts once: the joiner's own session has ended.
  EXPECT_TRUE(server.wait_quiet(2));
  r->requester.conn.close();
  r->joiner.close();
  EXPECT_TRUE(server.wait_quiet(1));
}

// Relays set up one after another (as a load balancer brings connections)
// still run on every worker, and the bytes of each arrive whole after both its
// connections moved there.
TEST(Relay, RelaysMadeOneAfterAnotherSpreadOverTheWorkers) {
  TestServer server;  // four workers
  const auto& workers = server.relay_workers();
  ASSERT_EQ(workers.size(), 4u);
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  std::vector<Relay> relays;
  for (std::size_t i = 0; i < 8; ++i) {
    auto r = relay(server, target);
    ASSERT_TRUE(r);
    relays.push_back(std::move(*r));
    // The relay takes its worker once RelayReady is out: wait for that seat.
    ASSERT_TRUE(TestServer::wait_until([&] {
      // With i counted from zero, i + 1 relays must be seated at this point. Going on sooner would
      // let the next relay choose its worker from counts that lack this one.
      std::size_t sum = 0;
      for (auto n : workers.counts()) sum += n;
      return sum == i + 1;
    }));
  }
  // Eight relays over four workers come to two each, which needs every choice to take the earlier
  // seats into account.
  EXPECT_EQ(workers.counts(), (std::vector<std::size_t>{2, 2, 2, 2}));
  for (std::size_t i = 0; i < relays.size(); ++i) {
    // The seeds are 10 to 17 upwards and 100 to 107 downwards, so no two streams are alike and
    // bytes crossing between relays would be noticed.
    auto up = random_bytes(20000, static_cast<unsigned>(10 + i));
    auto down = random_bytes(20000, static_cast<unsigned>(100 + i));
    std::thread a([&] { relays[i].requester.conn.send_bytes(up); });
    std::thread b([&] { relays[i].joiner.send_bytes(down); });
    EXPECT_TRUE(relays[i].joiner.read_bytes(up.size(), 5s) == up);
    EXPECT_TRUE(relays[i].requester.conn.read_bytes(down.size(), 5s) == down);
    a.join();
    b.join();
  }
  for (auto& r : relays) {
    // Both sides finish sending before either is checked for its end, so each relay can finish in
    // both directions and give back its seat.
    r.requester.conn.shutdown_send();
    r.joiner.shutdown_send();
    EXPECT_TRUE(r.requester.conn.closed_by_peer(2s));
    EXPECT_TRUE(r.joiner.closed_by_peer(2s));
  }
  EXPECT_TRUE(TestServer::wait_until([&] { return workers.counts() == std::vector<std::size_t>{0, 0, 0, 0}; }));
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, HalfCloseCarriesTheOtherDirectionOn) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  auto r = relay(server, target);
  ASSERT_TRUE(r);
  r->requester.conn.send_bytes({1, 2, 3});
  // The end of the stream follows the three bytes, so the joiner must get them all before it sees
  // the end.
  r->requester.conn.shutdown_send();
  EXPECT_EQ(r->joiner.read_bytes(3), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(r->joiner.closed_by_peer(1s));  // end of stream, not a reset
  // The joiner answers after it has seen the requester's end, which works only if the relay closed
  // one direction and kept the other.
  r->joiner.send_bytes({4, 5});
  EXPECT_EQ(r->requester.conn.read_bytes(2), (std::vector<std::uint8_t>{4, 5}));
  r->joiner.shutdown_send();
  EXPECT_TRUE(r->requester.conn.closed_by_peer(1s));
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, ResetOnOneSideClosesTheOther) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  auto r = relay(server, target);
  ASSERT_TRUE(r);
  // A reset ends both directions at once, unlike shutdown_send. The idle requester must be closed
  // too, or the relay would wait on it for a peer that is gone.
  r->joiner.reset();
  EXPECT_TRUE(r->requester.conn.closed_by_peer(1s));
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, RequesterRefusals) {
  TestServer server;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  {
    SCOPED_TRACE("another token");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{token_of(1)}});
    EXPECT_EQ(read_refusal(b.conn), "invalid fallback relay session token");
  }
  // Neither message is a FallbackRelayRequest, though both are well formed. Only the close is
  // checked here, not a refusal text.
  for (auto other : {Packet{msg::KeepAlive{}}, Packet{msg::CandidateReport{}}}) {
    SCOPED_TRACE("another message instead of the request");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(other);
    EXPECT_TRUE(b.conn.closed_by_peer(1s));
  }
  {
    SCOPED_TRACE("no join within the hand-over window; a later join is refused");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
    auto invite = read_kind<msg::RelayInvite>(target.conn);
    ASSERT_TRUE(invite);
    EXPECT_EQ(read_refusal(b.conn, 2s), "relay handshake timed out");
    // The target still holds the token from its invite, but that token ends with the hand-over
    // window, so joining with it gets the same answer as a token that was never issued.
    RawClient late(server.address(), server.port());
    late.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
    EXPECT_EQ(read_refusal(late), "invalid or expired relay token");
  }
  EXPECT_TRUE(server.wait_quiet(1));
}

// The requester's window for FallbackRelayRequest and the joiner's window
// after RelayInvite, hit exactly on a clock the test moves: a moment before
// the end is in time, the end itself is too late.
TEST(Relay, TheWindowsOfTheRequestAndTheJoinEndExactly) {
  ManualClock clock;
  TestServer server;
  const Timeouts t = server.state().timeouts;
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  {
    SCOPED_TRACE("request and join a moment before their windows end");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    // The requester has its PeerCandidates, but the server must also have begun to wait for the
    // request before the clock moves.
    server.settle();
    clock.advance(t.fallback_request - 1ms);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
    auto invite = read_kind<msg::RelayInvite>(target.conn);
    ASSERT_TRUE(invite);
    server.settle();
    // The hand-over window is counted from the invite. The time already spent in the request
    // window doesn't shorten it.
    clock.advance(t.relay_handover - 1ms);
    RawClient joiner(server.address(), server.port());
    joiner.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
    EXPECT_TRUE(read_kind<msg::RelayReady>(joiner));
    EXPECT_TRUE(read_kind<msg::RelayReady>(b.conn));
  }
  {
    SCOPED_TRACE("no request within its window: closed without a reply");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    server.settle();
    clock.advance(t.fallback_request);
    EXPECT_TRUE(b.conn.closed_by_peer(5s));
  }
  {
    SCOPED_TRACE("no join within its window: refused, and a later join too");
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
    auto invite = read_kind<msg::RelayInvite>(target.conn);
    ASSERT_TRUE(invite);
    server.settle();
    clock.advance(t.relay_handover);
    EXPECT_EQ(read_refusal(b.conn, 5s), "relay handshake timed out");
    RawClient late(server.address(), server.port());
    late.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
    EXPECT_EQ(read_refusal(late), "invalid or expired relay token");
  }
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, JoinerRefusals) {
  TestServer::Options o;
  o.relay_key = "k";
  TestServer server(o);
  OnlineVelk target(server, "k");
  ASSERT_TRUE(target.registered);
  {
    SCOPED_TRACE("never issued");
    RawClient j(server.address(), server.port());
    // The key is right and the token unknown, so the refusal can only come from the token check.
    // The next case turns this round with a good token and a wrong key.
    j.send_packet(Packet{msg::RelayJoin{token_of(7), "k"}});
    EXPECT_EQ(read_refusal(j), "invalid or expired relay token");
  }
  {
    SCOPED_TRACE("wrong key keeps the entry; a good join then succeeds; a second is refused");
    auto b = broker(server, target, true, "k");
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
    auto invite = read_kind<msg::RelayInvite>(target.conn);
    ASSERT_TRUE(invite);
    RawClient wrong(server.address(), server.port());
    wrong.send_packet(Packet{msg::RelayJoin{invite->token, "x"}});
    EXPECT_EQ(read_refusal(wrong), "invalid relay access key");
    RawClient good(server.address(), server.port());
    // This join works because the failed attempt before it didn't use up the token. A successful
    // join does, which is why the second one below is refused.
    good.send_packet(Packet{msg::RelayJoin{invite->token, "k"}});
    EXPECT_TRUE(read_kind<msg::RelayReady>(good));
    EXPECT_TRUE(read_kind<msg::RelayReady>(b.conn));
    RawClient second(server.address(), server.port());
    second.send_packet(Packet{msg::RelayJoin{invite->token, "k"}});
    EXPECT_EQ(read_refusal(second), "invalid or expired relay token");
    // A byte still passes after the refused second join, so that attempt didn't disturb the
    // running relay.
    good.send_bytes({42});
    EXPECT_EQ(b.conn.read_bytes(1), (std::vector<std::uint8_t>{42}));
  }
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Relay, JoinRacingTheDeadlineLeaksNothing) {
  TestServer::Options o;
  o.timeouts.relay_handover = 50ms;
  TestServer server(o);
  OnlineVelk target(server);
  ASSERT_TRUE(target.registered);
  for (int i = 0; i < 20; ++i) {
    auto b = broker(server, target);
    ASSERT_TRUE(b.peer);
    b.conn.send_packet(Packet{msg::FallbackRelayRequest{b.token}});
    auto invite = read_kind<msg::RelayInvite>(target.conn);
    ASSERT_TRUE(invite);
    // The delays run from 40 to 59 ms around a window of 50 ms, so some joins tend to come before
    // the deadline and some after it. Scheduling decides the exact outcome, and either one is
    // accepted as long as both sides agree.
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + i % 20));
    RawClient j(server.address(), server.port());
    j.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
    auto j_reply = j.read_packet();
    auto r_reply = b.conn.read_packet();
    ASSERT_TRUE(j_reply && r_reply);
    // The check starts from the requester's reply because the implication holds one way only: a
    // ready requester means a ready joiner, but a joiner may be told it is ready just as the
    // requester times out.
    if (std::holds_alternative<msg::RelayReady>(*r_reply)) {
      EXPECT_TRUE(std::holds_alternative<msg::RelayReady>(*j_reply));
    } else {
      EXPECT_EQ(std::get<msg::ServerError>(*r_reply).text, "relay handshake timed out");
      // The joiner either got there too late or got RelayReady and then the close.
      EXPECT_TRUE(j.closed_by_peer(1s));
    }
  }
  // After twenty rounds with either outcome only the target may be left, so no session of a lost
  // race lingers.
  EXPECT_TRUE(server.wait_quiet(1));
}

TEST(Wake, EveryCase) {
  TestServer::Options o;
  o.relay_key = "k";
  TestServer server(o);
  OnlineVelk helper(server, "k");
  ASSERT_TRUE(helper.registered);
  const auto id = std::to_string(helper.id());
  {
    SCOPED_TRACE("offline helper");
    RawClient c(server.address(), server.port());
    // The key is right, so the request gets past the key check and meets the missing helper.
    c.send_packet(Packet{msg::WakeRequest{123456789, "mac", "k"}});
    auto r = read_kind<msg::WakeResult>(c);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, "Helper Velk 123456789 is offline");
  }
  // The explicit length keeps the zero byte inside the text: 17 characters of address, the zero
  // and an x make 19. Handling it as a C string would cut it to 17. The empty text must be
  // forwarded as well, not treated as missing.
  for (std::string text : {std::string("aa:bb:cc:dd:ee:ff\0x", 19), std::string()}) {
    SCOPED_TRACE("forwarded byte for byte");
    RawClient c(server.address(), server.port());
    c.send_packet(Packet{msg::WakeRequest{helper.id(), text, "k"}});
    auto r = read_kind<msg::WakeResult>(c);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->text, "Wake-on-LAN forwarded via helper Velk " + id);
    auto f = read_kind<msg::WakeForward>(helper.conn);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->wake_text, text);
  }
  {
    SCOPED_TRACE("wrong key");
    RawClient c(server.address(), server.port());
    c.send_packet(Packet{msg::WakeRequest{helper.id(), "x", ""}});
    EXPECT_EQ(read_refusal(c), "invalid relay access key");
    // A refused request must not reach the helper, which is still connected at this point.
    EXPECT_FALSE(helper.conn.read_packet(200ms));
  }
  {
    SCOPED_TRACE("unreachable: the helper's session ended but a handle was kept");
    // This handle on the helper's queue outlives the session, so the test can watch the queue
    // close and use it again afterwards.
    auto q = server.state().queue_for(helper.id());
    ASSERT_TRUE(q);
    helper.conn.close();
    ASSERT_TRUE(TestServer::wait_until([&] { return q->is_closed(); }));
    // Re-insert the closed queue under another ID to reach the unreachable case.
    TestKey other;
    // The new ID counts as registered, but its queue is already closed. The lookup succeeds and
    // the delivery fails, which separates "is unreachable" from the "is offline" of the first
    // case.
    auto outcome = server.state().register_velk(other.id(), other.public_key(), *q);
    ASSERT_TRUE(std::holds_alternative<Registered>(outcome));
    RawClient c(server.address(), server.port());
    c.send_packet(Packet{msg::WakeRequest{other.id(), "x", "k"}});
    auto r = read_kind<msg::WakeResult>(c);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->text, "Helper Velk " + std::to_string(other.id()) + " is unreachable");
  }
}

}  // namespace
}  // namespace zantvelk::test
