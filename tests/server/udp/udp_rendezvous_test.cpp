#include "server/udp/udp_rendezvous.hpp"
#include "proto/token_hash.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include <gtest/gtest.h>

// Counts every allocation of this test program, to show which handling
// allocates.
namespace {
// Atomic because any thread of the program may allocate. Relaxed order is enough, as only totals
// read on the test's own thread are compared.
std::atomic<std::size_t> allocations{0};
}
// Replaces the global operator for the whole program. The default array and nothrow forms call
// this one, so they are counted too; the forms that take an alignment are not.
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken for running out of memory, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The memory comes from malloc, so both the plain and the sized delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace zantvelk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Different numbers give different tokens: n fills the first four bytes in host byte order, and
// the fixed last byte keeps token_n(0) apart from a default SessionToken{}.
SessionToken token_n(std::uint32_t n) {
  SessionToken t{};
  std::memcpy(t.data(), &n, sizeof n);
  t[15] = 0x5A;
  return t;
}

// The payload counts 1, 2, 3 and so on, wrapping to 0 at the 256th byte. It therefore never starts
// with the protocol's magic, which would keep the rendezvous from forwarding it.
Bytes datagram(DatagramType type, const SessionToken& token, std::size_t payload_len = 0) {
  Bytes b(DATAGRAM_HEADER_LEN);
  // The span has a fixed length, so the vector must hold exactly the header at this point; the
  // payload can only be appended afterwards.
  write_datagram_header(type, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(b));
  for (std::size_t i = 0; i < payload_len; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}

// Three senders that differ in port, and B also in address family, so that a session of A and B
// joins an IPv4 and an IPv6 member.
const SocketAddress A = SocketAddress::v4({127, 0, 0, 1}, 1000);
const SocketAddress B = SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1001);
const SocketAddress C = SocketAddress::v4({127, 0, 0, 1}, 1002);

// A rendezvous with its own grants table and a clock the test moves by hand.
class UdpRendezvousTest : public ::testing::Test {
 protected:
  void grant(const SessionToken& token, MonoClock::time_point issued_at) { grants->grant(token, issued_at); }
  bool has_grant(const SessionToken& token) { return grants->issued_at(token).has_value(); }
  // Handles one datagram at the current hand-set time. A forwarded payload is a view into `bytes`,
  // so a test that reads it must keep the datagram in a variable.
  std::optional<UdpSend> receive(const Bytes& bytes, const SocketAddress& from) {
    return rendezvous.handle_datagram(bytes, from, now, reply);
  }
  // True when the join was acknowledged (to the sender, with the right bytes).
  bool join(const SessionToken& token, const SocketAddress& from) {
    const auto out = receive(datagram(DatagramType::UdpJoin, token), from);
    if (!out) return false;
    EXPECT_EQ(out->destination, from);
    // A wrong acknowledgement fails the test here, but the function still returns true, since the
    // result only tells whether there was a reply.
    EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.end()), datagram(DatagramType::UdpJoinAck, token));
    return true;
  }
  // Sends malformed datagrams until the next one received is a 256th.
  void fill_until_next_is_purge() {
    // Three bytes are shorter than a header, so they are dropped, yet they count. They carry no
    // token and so renew no session. After a single join, for example, 254 of them bring the count
    // to 255.
    const Bytes junk{1, 2, 3};
    while ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL != 0) receive(junk, C);
  }
  // Null when the token has no session. The pointer refers to the live table, so look the session
  // up again after a datagram that may purge it.
  const UdpSession* session(const SessionToken& token) const {
    const auto it = rendezvous.udp_sessions().find(token);
    return it == rendezvous.udp_sessions().end() ? nullptr : &it->second;
  }

  UdpRelayGrantsHandle grants = std::make_shared<UdpRelayGrants>();
  // Built from `grants`, so it must stay declared after it: members are initialised in order of
  // declaration.
  UdpRendezvous rendezvous{grants};
  // Far from the clock's zero, so that times before t0, such as a grant issued 181 s earlier, are
  // still ordinary positive readings.
  const MonoClock::time_point t0 = MonoClock::time_point{} + 10000h;
  MonoClock::time_point now = t0;
  UdpReplyBuffer reply;
};

TEST_F(UdpRendezvousTest, DiscoverIsAnsweredWithoutGrantOrSession) {
  const auto out = receive(datagram(DatagramType::UdpDiscover, SessionToken{}), A);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->destination, A);
  Bytes expected = datagram(DatagramType::UdpDiscoverReply, SessionToken{});
  const std::string text = "127.0.0.1:1000";
  expected.push_back(static_cast<std::uint8_t>(text.size()));
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.end()), expected);
  EXPECT_TRUE(rendezvous.udp_sessions().empty());
}

TEST_F(UdpRendezvousTest, MalformedDatagramsGetNothing) {
  // An empty datagram, the two reply types, which a client has no business sending, and data that
  // ends with its header.
  for (const Bytes& bytes : {Bytes{}, datagram(DatagramType::UdpJoinAck, token_n(1)),
                             datagram(DatagramType::UdpData, token_n(1)),  // no payload
                             datagram(DatagramType::UdpDiscoverReply, token_n(1), 3)}) {
    EXPECT_FALSE(receive(bytes, A).has_value());
  }
  EXPECT_EQ(rendezvous.datagram_count(), 4u);
}

TEST_F(UdpRendezvousTest, GrantIsGoodForJoinUntil180Seconds) {
  struct Case {
    const char* name;
    MonoClock::duration grant_age;  // negative: issued after the clock reading
    bool acked;
  };
  // The limit is exclusive: one nanosecond below 180 s still joins, 180 s itself does not.
  const Case cases[] = {
      {"fresh", 0s, true},
      {"179 s", 179s, true},
      {"just under 180 s", 180s - 1ns, true},
      {"180 s", 180s, false},
      {"181 s", 181s, false},
      {"issued after the clock reading counts as age 0", -5s, true},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh token for each case, so that no session or grant of an earlier case can decide this
    // one.
    const SessionToken token = token_n(++n);
    // A negative age moves the issue time forward: with -5s the grant is issued at now + 5s.
    grant(token, now - c.grant_age);
    EXPECT_EQ(join(token, A), c.acked);
    EXPECT_EQ(session(token) != nullptr, c.acked);
  }
}

TEST_F(UdpRendezvousTest, UngrantedJoinGetsNoReplyAndNoSession) {
  EXPECT_FALSE(join(token_n(1), A));
  EXPECT_TRUE(rendezvous.udp_sessions().empty());
}

// One grant has to admit both members and their repeated joins, so joining must leave it in the
// table.
TEST_F(UdpRendezvousTest, GrantIsNotConsumedByUse) {
  grant(token_n(1), t0);
  EXPECT_TRUE(join(token_n(1), A));
  EXPECT_TRUE(join(token_n(1), B));
  EXPECT_TRUE(join(token_n(1), B));
  EXPECT_TRUE(has_grant(token_n(1)));
}

// A client may repeat its join, for instance after a lost acknowledgement. It is acknowledged
// again but must not take the second slot, or it would shut out its own peer.
TEST_F(UdpRendezvousTest, TwoJoinsFromOneAddressMakeOneMember) {
  grant(token_n(1), t0);
  EXPECT_TRUE(join(token_n(1), A));
  EXPECT_TRUE(join(token_n(1), A));
  ASSERT_NE(session(token_n(1)), nullptr);
  EXPECT_EQ(session(token_n(1))->peer_a, A);
  EXPECT_FALSE(session(token_n(1))->peer_b.has_value());
}

TEST_F(UdpRendezvousTest, SameAddressWithOtherIpv6ScopeIsAnotherMember) {
  const std::array<std::uint8_t, 16> ll = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  grant(token_n(1), t0);
  // The arguments after the port are flow info and scope id. Scopes 1 and 2 count as two addresses
  // and fill both slots; the third join matches neither because of its flow info, finds no free
  // slot and is dropped.
  EXPECT_TRUE(join(token_n(1), SocketAddress::v6(ll, 7, 0, 1)));
  EXPECT_TRUE(join(token_n(1), SocketAddress::v6(ll, 7, 0, 2)));
  EXPECT_FALSE(join(token_n(1), SocketAddress::v6(ll, 7, 9, 2)));  // flow info differs too
}

TEST_F(UdpRendezvousTest, ThirdAddressIsDroppedAndRenewsNothing) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  now = t0 + 10s;
  EXPECT_FALSE(join(token_n(1), C));
  const UdpSession* s = session(token_n(1));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->peer_a, A);
  EXPECT_EQ(s->peer_b, B);
  EXPECT_EQ(s->last_seen, t0);
}

TEST_F(UdpRendezvousTest, DataIsForwardedBetweenMembersWithoutHeader) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  for (std::size_t len : {std::size_t{1}, std::size_t{1200}}) {
    SCOPED_TRACE(len);
    const Bytes from_a = datagram(DatagramType::UdpData, token_n(1), len);
    auto out = receive(from_a, A);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->destination, B);
    // Equal pointers prove that the payload is not copied: the send starts right behind the header
    // of the datagram that came in.
    EXPECT_EQ(out->bytes.data(), from_a.data() + DATAGRAM_HEADER_LEN);  // a view into the receive buffer
    EXPECT_EQ(out->bytes.size(), len);

    const Bytes from_b = datagram(DatagramType::UdpData, token_n(1), len);
    out = receive(from_b, B);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->destination, A);
    // The header's 21 bytes written out as a number: 4 of magic, 1 of type and 16 of token.
    EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.end()), Bytes(from_b.begin() + 21, from_b.end()));
  }
}

TEST_F(UdpRendezvousTest, DataForUnknownTokenIsDropped) {
  grant(token_n(1), t0);  // granted but never joined: still no session
  EXPECT_FALSE(receive(datagram(DatagramType::UdpData, token_n(1), 1), A).has_value());
  EXPECT_TRUE(rendezvous.udp_sessions().empty());
}

// With a single member there is nobody to forward to, but the datagram still shows that the
// session is in use.
TEST_F(UdpRendezvousTest, DataTowardsAnEmptySlotIsDroppedButRenews) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  now = t0 + 5s;
  EXPECT_FALSE(receive(datagram(DatagramType::UdpData, token_n(1), 1), A).has_value());
  EXPECT_EQ(session(token_n(1))->last_seen, t0 + 5s);
}

TEST_F(UdpRendezvousTest, StrangersKeepNoSessionAlive) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  // A third address names the token every few seconds, with data and joins.
  for (now = t0 + 10s; now < t0 + 130s; now += 10s) {
    EXPECT_FALSE(receive(datagram(DatagramType::UdpData, token_n(1), 1), C).has_value());
    EXPECT_FALSE(join(token_n(1), C));
  }
  EXPECT_EQ(session(token_n(1))->last_seen, t0);
  // 130 s after the members' last datagram the session goes at a purge.
  now = t0 + 130s;
  fill_until_next_is_purge();
  receive({}, C);
  EXPECT_EQ(session(token_n(1)), nullptr);
}

TEST_F(UdpRendezvousTest, PeriodicPurgeRemovesSessionsIdle120SecondsAndGrants180) {
  // Sessions whose last activity was at t0 + offset; the purge runs at t0 + 121 s.
  struct Case {
    const char* name;
    MonoClock::duration idle_at_purge;
    bool survives;
  };
  const Case cases[] = {
      {"idle 100 s", 100s, true},
      {"idle just under 120 s", 120s - 1ns, true},
      {"idle 120 s", 120s, false},
      {"idle 121 s", 121s, false},
  };
  // 121 s after t0, so that the longest idle case joins at t0 itself, when its grant is issued,
  // and none joins before its grant.
  const MonoClock::time_point purge_at = t0 + 121s;
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    // The clock runs backwards from case to case: the joins fall at t0 + 21 s, just over 1 s, 1 s
    // and 0 s. That does no harm, as each case touches only its own session.
    now = purge_at - c.idle_at_purge;
    grant(token_n(++n), t0);
    ASSERT_TRUE(join(token_n(n), A));
  }
  // These two grants are never used for a join. They stand on either side of the 180 s limit when
  // the purge runs, while the grants of the cases above are only 121 s old.
  grant(token_n(100), purge_at - 179s);
  grant(token_n(101), purge_at - 180s);

  now = purge_at;
  fill_until_next_is_purge();
  // Nothing has been purged yet: all four sessions are still there.
  EXPECT_EQ(rendezvous.udp_sessions().size(), 4u);
  // The empty datagram is the one that triggers the purge.
  receive({}, C);
  // Numbers the tokens from 1 again, in the same order as when they joined.
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session(token_n(++n)) != nullptr, c.survives);
  }
  EXPECT_TRUE(has_grant(token_n(100)));
  EXPECT_FALSE(has_grant(token_n(101)));
}

TEST_F(UdpRendezvousTest, MalformedTwoHundredFiftySixthDatagramStillPurges) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  now = t0 + 200s;
  fill_until_next_is_purge();
  // The session is 200 s idle and still present: passing the limit removes nothing by itself, a
  // purge has to run.
  ASSERT_NE(session(token_n(1)), nullptr);
  receive(Bytes{'Z', 'A', 'N', 'T'}, C);  // too short: dropped, but counted
  EXPECT_EQ(session(token_n(1)), nullptr);
  EXPECT_FALSE(has_grant(token_n(1)));
}

TEST_F(UdpRendezvousTest, PurgeRunsBeforeTheDatagramThatTriggersIt) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  // Exactly the idle limit, the first moment at which the periodic purge takes the session.
  now = t0 + 120s;
  fill_until_next_is_purge();
  // Had it been handled first, this would renew the session and be forwarded.
  EXPECT_FALSE(receive(datagram(DatagramType::UdpData, token_n(1), 1), A).has_value());
  EXPECT_EQ(session(token_n(1)), nullptr);
}

TEST_F(UdpRendezvousTest, DatagramCountCoversEveryDatagram) {
  grant(token_n(1), t0);
  // One datagram for each outcome: an acknowledged join, an answered discovery, an empty datagram
  // and a refused join. All four count alike.
  join(token_n(1), A);
  receive(datagram(DatagramType::UdpDiscover, token_n(1)), A);
  receive({}, A);
  receive(datagram(DatagramType::UdpJoin, token_n(2)), A);  // ungranted
  EXPECT_EQ(rendezvous.datagram_count(), 4u);
}

TEST_F(UdpRendezvousTest, OnlyInsertingASessionAllocates) {
  grant(token_n(1), t0);
  grant(token_n(2), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  // Building a datagram allocates, so every one is made before the counter is read. Together they
  // cover a discovery, a repeated join, a refused join, data from a member, data from a stranger
  // and a malformed datagram.
  const Bytes discover = datagram(DatagramType::UdpDiscover, token_n(9));
  const Bytes join_known = datagram(DatagramType::UdpJoin, token_n(1));
  const Bytes ungranted = datagram(DatagramType::UdpJoin, token_n(3));
  const Bytes data = datagram(DatagramType::UdpData, token_n(1), 1200);
  const Bytes junk{1, 2, 3};

  // From here to the comparison only the handling may run. The loop checks nothing itself, and the
  // clock stands still, so the purges on the way find nothing to remove.
  const std::size_t before = allocations.load();
  for (int i = 0; i < 600; ++i) {  // crosses two periodic purges
    receive(discover, C);
    receive(join_known, A);
    receive(ungranted, A);
    receive(data, A);
    receive(data, C);
    receive(junk, C);
  }
  EXPECT_EQ(allocations.load(), before);
}

// An IPv4 address of its own for each `n` (127.0.x.y), at `port`.
SocketAddress source_n(std::uint32_t n, std::uint16_t port = 1000) {
  return SocketAddress::v4({127, 1, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)}, port);
}

// A table holding MAX_UDP_SESSIONS sessions, each created by one of sixteen
// sources (a share each) and joined by a partner at another address: the first
// `older` joined at t0, the rest one second later.
class FullUdpRendezvousTest : public UdpRendezvousTest {
 protected:
  static constexpr std::uint32_t OLDER = 40000;
  static inline const SocketAddress PARTNER = source_n(999, 2000);
  void SetUp() override {
    for (std::uint32_t i = 0; i < MAX_UDP_SESSIONS; ++i) {
      now = i < OLDER ? t0 : t0 + 1s;
      grant(token_n(i), t0);
      ASSERT_TRUE(join(token_n(i), source_n(i / UDP_SESSIONS_PER_SOURCE)));
      ASSERT_TRUE(join(token_n(i), PARTNER));
    }
    grant(NEW_TOKEN, t0);
    ASSERT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS);
  }
  // Joins the new token away from a periodic purge, so only a purge under
  // pressure can make room.
  bool join_new() {
    if ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL == 0) receive({}, C);
    return join(NEW_TOKEN, B);
  }
  const SessionToken NEW_TOKEN = token_n(0xFFFFFF);
};

TEST_F(FullUdpRendezvousTest, NewTokenIsDroppedWhileNothingIsIdle30Seconds) {
  now = t0 + 30s - 1ns;
  EXPECT_FALSE(join_new());
  EXPECT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS);
  EXPECT_EQ(session(NEW_TOKEN), nullptr);
}

TEST_F(FullUdpRendezvousTest, PurgeUnderPressureRemovesEverySessionIdle30Seconds) {
  now = t0 + 30s;  // the older sessions are exactly 30 s idle, the rest 29 s
  EXPECT_TRUE(join_new());
  // The 40000 older sessions leave and the new one comes in.
  EXPECT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS - OLDER + 1);
  EXPECT_EQ(session(token_n(0)), nullptr);
  // The last token that joined at t0 and the first that joined a second later mark the border
  // between removed and kept.
  EXPECT_EQ(session(token_n(OLDER - 1)), nullptr);
  EXPECT_NE(session(token_n(OLDER)), nullptr);
  EXPECT_NE(session(NEW_TOKEN), nullptr);
}

TEST_F(FullUdpRendezvousTest, KnownTokenPassesWithoutPurge) {
  now = t0 + 60s;  // every session is idle long enough to go under pressure
  if ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL == 0) receive({}, C);
  EXPECT_TRUE(join(token_n(7), PARTNER));
  EXPECT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS);
  EXPECT_EQ(session(token_n(7))->last_seen, now);
}

TEST_F(UdpRendezvousTest, OneSourceCreatesAtMostItsShare) {
  const SocketAddress creator = source_n(1);
  std::uint32_t n = 0;
  auto join_new_from = [&](const SocketAddress& from) {
    grant(token_n(++n), t0);
    return join(token_n(n), from);
  };
  for (std::size_t i = 0; i < UDP_SESSIONS_PER_SOURCE; ++i) ASSERT_TRUE(join_new_from(creator)) << i;
  EXPECT_EQ(rendezvous.sessions_of(UdpSource::of(creator)), UDP_SESSIONS_PER_SOURCE);
  EXPECT_FALSE(join_new_from(creator));
  EXPECT_EQ(session(token_n(n)), nullptr);
  EXPECT_FALSE(join_new_from(source_n(1, 1001)));  // another port of the same IP
  // Joining a session someone else created is not creating one.
  const SessionToken others = token_n(++n);
  grant(others, t0);
  ASSERT_TRUE(join(others, source_n(2)));
  EXPECT_TRUE(join(others, creator));
  EXPECT_TRUE(join_new_from(source_n(2)));

  // IPv6 senders count by their /64; IPv4 ones seen as IPv4-mapped by their IPv4.
  std::array<std::uint8_t, 16> v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1};
  std::array<std::uint8_t, 16> v6_same_64 = v6, v6_next_64 = v6;
  v6_same_64[15] = 9;
  v6_next_64[7] = 2;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 127;
  mapped[13] = 1;
  mapped[15] = 1;  // ::ffff:127.1.0.1, the creator above
  EXPECT_EQ(UdpSource::of(SocketAddress::v6(mapped, 7)), UdpSource::of(creator));
  EXPECT_FALSE(join_new_from(SocketAddress::v6(mapped, 7)));
  EXPECT_EQ(UdpSource::of(SocketAddress::v6(v6, 1)), UdpSource::of(SocketAddress::v6(v6_same_64, 2, 0, 5)));
  EXPECT_FALSE(UdpSource::of(SocketAddress::v6(v6, 1)) == UdpSource::of(SocketAddress::v6(v6_next_64, 1)));
  EXPECT_FALSE(UdpSource::of(SocketAddress::v4({32, 1, 13, 184}, 1)) == UdpSource::of(SocketAddress::v6(v6, 1)));

  // Once one of its sessions has expired the creator may make another.
  now = t0 + UDP_SESSION_IDLE_LIMIT;
  grant(token_n(0xABCDEF), now);
  fill_until_next_is_purge();
  receive({}, C);
  EXPECT_EQ(rendezvous.sessions_of(UdpSource::of(creator)), 0u);
  EXPECT_TRUE(join(token_n(0xABCDEF), creator));
  EXPECT_EQ(rendezvous.sessions_of(UdpSource::of(creator)), 1u);
}

// A full table whose sixteenth source holds sessions no partner keeps alive:
// half with one member, half with two members at two ports of the creator's
// IP, and all renewed by their creator's joins and data; the other sources'
// sessions have partners that spoke at t0 + 1 s.
class PressedUdpRendezvousTest : public UdpRendezvousTest {
 protected:
  static constexpr std::uint32_t WEAK_SOURCE = 15;
  static inline const SocketAddress PARTNER = source_n(999, 2000);
  void SetUp() override {
    for (std::uint32_t i = 0; i < MAX_UDP_SESSIONS; ++i) {
      const std::uint32_t source = i / UDP_SESSIONS_PER_SOURCE;
      grant(token_n(i), t0);
      now = t0;
      ASSERT_TRUE(join(token_n(i), source_n(source)));
      now = t0 + 1s;
      if (source != WEAK_SOURCE) {
        ASSERT_TRUE(join(token_n(i), PARTNER));
      } else if (i % 2 == 0) {
        ASSERT_TRUE(join(token_n(i), source_n(source, 1001)));
      }
    }
    grant(NEW_TOKEN, t0);
    // The creators keep everything alive with joins and data of their own.
    now = t0 + 25s;
    for (std::uint32_t i = 0; i < MAX_UDP_SESSIONS; ++i) {
      ASSERT_TRUE(join(token_n(i), source_n(i / UDP_SESSIONS_PER_SOURCE)));
      receive(datagram(DatagramType::UdpData, token_n(i), 1), source_n(i / UDP_SESSIONS_PER_SOURCE));
    }
    ASSERT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS);
  }
  bool join_new(MonoClock::time_point at) {
    now = at;
    if ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL == 0) receive({}, C);
    return join(NEW_TOKEN, B);
  }
  std::size_t held_by(std::uint32_t source) { return rendezvous.sessions_of(UdpSource::of(source_n(source))); }
  const SessionToken NEW_TOKEN = token_n(0xFFFFFF);
};

TEST_F(PressedUdpRendezvousTest, SessionsNoPartnerKeepsAliveGoFirst) {
  EXPECT_TRUE(join_new(t0 + 26s));  // nothing has been idle for 30 s
  EXPECT_EQ(held_by(WEAK_SOURCE), 0u);
  for (std::uint32_t source = 0; source < WEAK_SOURCE; ++source) EXPECT_EQ(held_by(source), UDP_SESSIONS_PER_SOURCE);
  EXPECT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS - UDP_SESSIONS_PER_SOURCE + 1);
  EXPECT_NE(session(NEW_TOKEN), nullptr);
}

TEST_F(PressedUdpRendezvousTest, APartnerSilentFor30SecondsNoLongerHoldsItsSession) {
  // Room is made once by the weak source's sessions; fill it again with
  // sessions of partners that speak now, from new sources.
  ASSERT_TRUE(join_new(t0 + 26s));
  ASSERT_TRUE(join(NEW_TOKEN, PARTNER));
  std::uint32_t n = 0x100000;
  for (std::uint32_t i = 1; i < UDP_SESSIONS_PER_SOURCE; ++i, ++n) {
    grant(token_n(n), now);
    ASSERT_TRUE(join(token_n(n), source_n(500 + i % 2)));
    ASSERT_TRUE(join(token_n(n), PARTNER));
  }
  ASSERT_EQ(rendezvous.udp_sessions().size(), MAX_UDP_SESSIONS);
  // The partners of the first fifteen sources spoke last at t0 + 1 s, the
  // creators at t0 + 25 s: only at t0 + 31 s are they silent long enough.
  const SessionToken another = token_n(0xFFFFFE);
  grant(another, t0 + 26s);
  now = t0 + 31s - 1ns;
  if ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL == 0) receive({}, C);
  EXPECT_FALSE(join(another, B));
  EXPECT_FALSE(join(another, B));  // and again
  now = t0 + 31s;
  if ((rendezvous.datagram_count() + 1) % UDP_PURGE_INTERVAL == 0) receive({}, C);
  EXPECT_TRUE(join(another, B));
  for (std::uint32_t source = 0; source < WEAK_SOURCE; ++source) EXPECT_EQ(held_by(source), 0u);
  // What partners keep alive stays: the refill and the first new token.
  EXPECT_EQ(rendezvous.udp_sessions().size(), UDP_SESSIONS_PER_SOURCE + 1);
}

// The server's own socket at 127.0.0.1:5000, as the rendezvous knows it.
class OwnAddressRendezvousTest : public UdpRendezvousTest {
 protected:
  static inline const SocketAddress SELF = SocketAddress::v4({127, 0, 0, 1}, 5000);
  // A second rendezvous beside the one of the base fixture, on the same grants table. grant()
  // therefore serves both, but receive() and join() only reach the base one, so the test calls
  // handle_datagram itself.
  UdpRendezvous own_rendezvous{grants, OwnAddresses::of(SELF)};
};

// A member at the server's own address would make the server send forwarded payloads to itself.
TEST_F(OwnAddressRendezvousTest, JoinFromTheServersOwnAddressMakesNoMember) {
  grant(token_n(1), t0);
  UdpReplyBuffer buffer;
  EXPECT_FALSE(own_rendezvous.handle_datagram(datagram(DatagramType::UdpJoin, token_n(1)), SELF, now, buffer));
  EXPECT_TRUE(own_rendezvous.udp_sessions().empty());
  // The same IP at another port is a client like any other.
  const auto client = SocketAddress::v4({127, 0, 0, 1}, 5001);
  EXPECT_TRUE(own_rendezvous.handle_datagram(datagram(DatagramType::UdpJoin, token_n(1)), client, now, buffer));
}

// Forwarding strips the header, so a payload that starts with the magic would leave the server as
// a datagram of this protocol. Only the first four bytes decide, in exact case: three of them,
// lower case or a shift by one byte pass.
TEST_F(UdpRendezvousTest, PayloadThatIsItselfADatagramIsNotForwarded) {
  grant(token_n(1), t0);
  ASSERT_TRUE(join(token_n(1), A));
  ASSERT_TRUE(join(token_n(1), B));
  struct Case {
    const char* name;
    Bytes payload;
    bool forwarded;
  } cases[] = {
      {"a whole UdpData inside", datagram(DatagramType::UdpData, token_n(9), 5), false},
      {"just the magic", {'Z', 'A', 'N', 'T'}, false},
      {"three bytes of it", {'Z', 'A', 'N'}, true},
      {"magic in other case", {'z', 'a', 'n', 't', 7}, true},
      {"magic later on", {0, 'Z', 'A', 'N', 'T'}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new time in each round, so that last_seen can only match if this very datagram renewed the
    // session.
    now += 1s;
    Bytes d = datagram(DatagramType::UdpData, token_n(1));
    d.insert(d.end(), c.payload.begin(), c.payload.end());
    EXPECT_EQ(receive(d, A).has_value(), c.forwarded);
    EXPECT_EQ(session(token_n(1))->last_seen, now);  // a member's datagram renews either way
  }
}

// Two nodes of a cluster: member A talks to node 1, member B to node 2, and
// the node sockets are N1 and N2. Each node has learnt of the other's member.
class TwoNodeRendezvousTest : public UdpRendezvousTest {
 protected:
  static inline const SocketAddress N1 = SocketAddress::v4({127, 0, 0, 1}, 6001);
  static inline const SocketAddress N2 = SocketAddress::v4({127, 0, 0, 1}, 6002);
  void SetUp() override {
    rendezvous.link_nodes(OwnAddresses::of(N1),
                          [this](const SessionToken& t, const SocketAddress&) { announced1.push_back(t); });
    second.link_nodes(OwnAddresses::of(N2),
                      [this](const SessionToken& t, const SocketAddress&) { announced2.push_back(t); });
    grant(token_n(1), t0);
    ASSERT_TRUE(join(token_n(1), A));
    ASSERT_TRUE(second.handle_datagram(datagram(DatagramType::UdpJoin, token_n(1)), B, now, reply));
    // Each has heard the other's heartbeat (and a third node's).
    for (auto* r : {&rendezvous, &second}) {
      r->add_node_address(N1);
      r->add_node_address(N2);
      r->add_node_address(N3);
    }
    rendezvous.add_remote_member(token_hash(token_n(1)), N2, B, now);
    second.add_remote_member(token_hash(token_n(1)), N1, A, now);
  }
  static inline const SocketAddress N3 = SocketAddress::v4({127, 0, 0, 1}, 6003);
  UdpRendezvous second{grants};
  std::vector<SessionToken> announced1, announced2;
};

TEST_F(TwoNodeRendezvousTest, DataCrossesWithItsTokenAndReachesTheFarMember) {
  EXPECT_EQ(announced1, std::vector<SessionToken>{token_n(1)});
  EXPECT_EQ(announced2, std::vector<SessionToken>{token_n(1)});
  ASSERT_TRUE(join(token_n(1), A));  // a repeated join is no news
  EXPECT_EQ(announced1.size(), 1u);

  const Bytes d = datagram(DatagramType::UdpData, token_n(1), 1200);
  const auto out = receive(d, A);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->to_node);
  EXPECT_EQ(out->destination, N2);
  // Between nodes the datagram travels whole, because the far node needs the token in its header
  // to find the session. The header is only removed on the last hop, to B.
  EXPECT_EQ(Bytes(out->bytes.begin(), out->bytes.end()), d);

  const auto delivered = second.handle_node_datagram(d, N1, now);
  ASSERT_TRUE(delivered);
  EXPECT_FALSE(delivered->to_node);
  EXPECT_EQ(delivered->destination, B);
  EXPECT_EQ(Bytes(delivered->bytes.begin(), delivered->bytes.end()), Bytes(d.begin() + DATAGRAM_HEADER_LEN, d.end()));
}

TEST_F(TwoNodeRendezvousTest, WhatIsNotTakenFromANodeSocket) {
  const Bytes d = datagram(DatagramType::UdpData, token_n(1), 3);
  EXPECT_FALSE(second.handle_node_datagram(d, C, now));  // not the node that announced the token
  EXPECT_FALSE(second.handle_node_datagram(datagram(DatagramType::UdpData, token_n(2), 3), N1, now));
  EXPECT_FALSE(second.handle_node_datagram(datagram(DatagramType::UdpJoin, token_n(1)), N1, now));
  Bytes nested = datagram(DatagramType::UdpData, token_n(1));
  const Bytes inner = datagram(DatagramType::UdpData, token_n(1), 2);
  nested.insert(nested.end(), inner.begin(), inner.end());
  EXPECT_FALSE(second.handle_node_datagram(nested, N1, now));
  EXPECT_FALSE(receive(nested, A));  // nor sent there in the first place
}

// A session has two members in all, whichever nodes they talk to: a third
// address is dropped without a reply on the node of either member and on a
// node with none; a member that moves to another node is no third.
TEST_F(TwoNodeRendezvousTest, AThirdAddressIsDroppedOnEveryNode) {
  const Bytes j = datagram(DatagramType::UdpJoin, token_n(1));
  EXPECT_FALSE(second.handle_datagram(j, C, now, reply));  // B's node
  EXPECT_FALSE(rendezvous.handle_datagram(j, C, now, reply));  // A's node
  UdpRendezvous third{grants};
  third.link_nodes(OwnAddresses::of(N3), [](const SessionToken&, const SocketAddress&) {});
  third.add_node_address(N1);
  third.add_node_address(N2);
  third.add_remote_member(token_hash(token_n(1)), N1, A, now);
  third.add_remote_member(token_hash(token_n(1)), N2, B, now);
  EXPECT_FALSE(third.handle_datagram(j, C, now, reply));
  EXPECT_EQ(announced1.size() + announced2.size(), 2u);  // nothing placed, nothing told
  // The members still join again where they are.
  EXPECT_TRUE(second.handle_datagram(j, B, now, reply));

  // B moves to the third node: placed there, and told to the others, whose
  // record follows it; C is still a third everywhere.
  std::vector<SocketAddress> told;
  third.link_nodes(OwnAddresses::of(N3), [&](const SessionToken&, const SocketAddress& m) { told.push_back(m); });
  EXPECT_TRUE(third.handle_datagram(j, B, now, reply));
  EXPECT_EQ(told, std::vector<SocketAddress>{B});
  rendezvous.add_remote_member(token_hash(token_n(1)), N3, B, now);
  second.add_remote_member(token_hash(token_n(1)), N3, B, now);
  // B's old slot on node 2 counts once with its new place: C is still a third there.
  EXPECT_FALSE(second.handle_datagram(j, C, now, reply));
  EXPECT_FALSE(rendezvous.handle_datagram(j, C, now, reply));
  EXPECT_FALSE(third.handle_datagram(j, C, now, reply));
  // A's datagrams go to B's new node.
  const auto out = receive(datagram(DatagramType::UdpData, token_n(1), 4), A);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->destination, N3);
}

// Nodes' sockets are never members: a join spoofed from one is dropped (two
// nodes would forward to each other without end), and a remote member names
// only a node this one has heard of, never a node socket as the member.
TEST_F(TwoNodeRendezvousTest, NodeSocketsAreNeverMembers) {
  grant(token_n(3), now);
  const Bytes j = datagram(DatagramType::UdpJoin, token_n(3));
  for (const auto& node : {N1, N2, N3}) EXPECT_FALSE(rendezvous.handle_datagram(j, node, now, reply));
  EXPECT_FALSE(rendezvous.udp_sessions().contains(token_n(3)));
  const SocketAddress stranger = SocketAddress::v4({127, 0, 0, 9}, 6009);
  rendezvous.add_remote_member(token_hash(token_n(3)), stranger, C, now);  // no node
  rendezvous.add_remote_member(token_hash(token_n(3)), N2, N3, now);       // a node socket as the member
  EXPECT_FALSE(rendezvous.remote_members().contains(token_hash(token_n(3))));
  rendezvous.add_remote_member(token_hash(token_n(3)), N3, C, now);
  EXPECT_TRUE(rendezvous.remote_members().contains(token_hash(token_n(3))));
}

TEST_F(TwoNodeRendezvousTest, BothMembersOnOneNodeAreRelayedThere) {
  const Bytes d = datagram(DatagramType::UdpData, token_n(1), 3);
  // With both members on this node the session is relayed here alone. (A
  // has left node 1 for node 2.)
  ASSERT_TRUE(second.handle_datagram(datagram(DatagramType::UdpJoin, token_n(1)), A, now, reply));
  EXPECT_FALSE(second.handle_node_datagram(d, N1, now));
}

TEST_F(TwoNodeRendezvousTest, OwnSocketsNeverBecomeRemoteMembersAndIdleOnesExpire) {
  rendezvous.add_remote_member(token_hash(token_n(2)), N1, C, now);
  EXPECT_FALSE(rendezvous.remote_members().contains(token_hash(token_n(2))));
  now += UDP_SESSION_IDLE_LIMIT;
  fill_until_next_is_purge();
  receive(Bytes{1}, C);
  EXPECT_TRUE(rendezvous.remote_members().empty());
}

TEST(OwnAddresses, WhatCountsAsTheServersOwn) {
  const std::array<std::uint8_t, 16> any6{};
  std::array<std::uint8_t, 16> fe80_1{0xfe, 0x80};
  fe80_1[15] = 1;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  // Builds the IPv4-mapped form ::ffff:a.b.c.d, in which a dual-stack IPv6 socket sees IPv4
  // senders: two 0xff bytes, then the IPv4 address in the last four.
  auto mapped_v4 = [&](std::array<std::uint8_t, 4> v4, std::uint16_t port) {
    auto m = mapped;
    std::copy(v4.begin(), v4.end(), m.begin() + 12);
    return SocketAddress::v6(m, port);
  };
  std::array<std::uint8_t, 16> loop6{};
  loop6[15] = 1;
  // A fixed list makes the cases independent of the machine. Its ports are 0, as the port to
  // compare comes from the bound address; its scope 2 must still match a sender with scope 3.
  const std::vector<SocketAddress> interfaces = {SocketAddress::v4({10, 1, 2, 3}, 0), SocketAddress::v6(fe80_1, 0, 0, 2)};
  // Bound to one IP, the server owns just that one, whatever the interfaces are; the list matters
  // only for the two wildcards.
  const auto one_ip = OwnAddresses::with_interfaces(SocketAddress::v4({127, 0, 0, 1}, 5000), interfaces);
  const auto any_v4 = OwnAddresses::with_interfaces(SocketAddress::v4({0, 0, 0, 0}, 5000), interfaces);
  const auto any_v6 = OwnAddresses::with_interfaces(SocketAddress::v6(any6, 5000), interfaces);
  struct Case {
    const char* name;
    // A reference, yet the last case may pass a temporary: brace initialisation of an aggregate
    // extends its life to that of the array.
    const OwnAddresses& own;
    SocketAddress address;
    bool own_address;
  } cases[] = {
      {"bound address", one_ip, SocketAddress::v4({127, 0, 0, 1}, 5000), true},
      {"bound IP, other port", one_ip, SocketAddress::v4({127, 0, 0, 1}, 5001), false},
      {"other loopback IP, bound to one", one_ip, SocketAddress::v4({127, 0, 0, 2}, 5000), false},
      {"interface IP, bound to one", one_ip, SocketAddress::v4({10, 1, 2, 3}, 5000), false},
      {"wildcard: interface IP", any_v4, SocketAddress::v4({10, 1, 2, 3}, 5000), true},
      {"wildcard: interface IP, other port", any_v4, SocketAddress::v4({10, 1, 2, 3}, 5001), false},
      {"wildcard: any loopback IP", any_v4, SocketAddress::v4({127, 9, 8, 7}, 5000), true},
      {"wildcard: unspecified", any_v4, SocketAddress::v4({0, 0, 0, 0}, 5000), true},
      {"wildcard: a stranger", any_v4, SocketAddress::v4({10, 1, 2, 4}, 5000), false},
      {"v6 wildcard: mapped interface IP", any_v6, mapped_v4({10, 1, 2, 3}, 5000), true},
      {"v6 wildcard: mapped loopback", any_v6, mapped_v4({127, 0, 0, 5}, 5000), true},
      {"v6 wildcard: ::1", any_v6, SocketAddress::v6(loop6, 5000), true},
      {"v6 wildcard: link-local, any scope", any_v6, SocketAddress::v6(fe80_1, 5000, 0, 3), true},
      {"v6 wildcard: ::1, other port", any_v6, SocketAddress::v6(loop6, 5001), false},
      {"nothing known", OwnAddresses{}, SocketAddress::v4({127, 0, 0, 1}, 5000), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.own.contains(c.address), c.own_address);
  }
  // The real interface list holds at least the loopback address.
  EXPECT_FALSE(local_interface_ips().empty());
}

// What the rendezvous decided, as its observer heard it.
class RecordingObserver final : public UdpObserver {
 public:
  struct Datagram {
    UdpOutcome outcome;
    std::size_t bytes;
    bool operator==(const Datagram&) const = default;
  };
  void datagram(UdpOutcome outcome, std::size_t forwarded_bytes) override {
    datagrams.push_back({outcome, forwarded_bytes});
  }
  void forwarded_from_node(std::size_t bytes) override { from_node.push_back(bytes); }
  void session_opened(const SessionToken& token, const SocketAddress& first) override {
    opened.emplace_back(token, first);
  }
  void session_expired(const SessionToken& token, MonoClock::duration idle) override {
    expired.emplace_back(token, idle);
  }
  std::vector<Datagram> datagrams;
  std::vector<std::size_t> from_node;
  std::vector<std::pair<SessionToken, SocketAddress>> opened;
  std::vector<std::pair<SessionToken, MonoClock::duration>> expired;
};

TEST_F(UdpRendezvousTest, EveryDecisionIsToldToTheObserverOnce) {
  RecordingObserver seen;
  UdpRendezvous watched{grants, {}, seen};
  auto handle = [&](const Bytes& d, const SocketAddress& from) { return watched.handle_datagram(d, from, now, reply); };
  grant(token_n(1), t0);
  using D = RecordingObserver::Datagram;
  struct Case {
    const char* name;
    Bytes datagram;
    SocketAddress from;
    D told;
  };
  const std::vector<Case> cases{
      {"discovery", datagram(DatagramType::UdpDiscover, token_n(9)), A, {UdpOutcome::discovery, 0}},
      {"malformed", Bytes{1, 2, 3}, A, {UdpOutcome::dropped, 0}},
      {"ungranted join", datagram(DatagramType::UdpJoin, token_n(2)), A, {UdpOutcome::dropped, 0}},
      {"first member", datagram(DatagramType::UdpJoin, token_n(1)), A, {UdpOutcome::joined, 0}},
      {"second member", datagram(DatagramType::UdpJoin, token_n(1)), B, {UdpOutcome::joined, 0}},
      {"data between them", datagram(DatagramType::UdpData, token_n(1), 5), A, {UdpOutcome::forwarded, 5}},
      {"data from a stranger", datagram(DatagramType::UdpData, token_n(1), 5), C, {UdpOutcome::dropped, 0}},
  };
  std::vector<D> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool sent = handle(c.datagram, c.from).has_value();
    EXPECT_EQ(sent, c.told.outcome != UdpOutcome::dropped);
    expected.push_back(c.told);
    EXPECT_EQ(seen.datagrams, expected);
  }
  // One session, opened by its first member.
  ASSERT_EQ(seen.opened.size(), 1u);
  EXPECT_EQ(seen.opened[0].first, token_n(1));
  EXPECT_EQ(seen.opened[0].second, A);
  EXPECT_TRUE(seen.expired.empty());

  // Idle for the limit, it goes at the next purge, and the observer hears how long it was idle.
  const auto last_seen = now;
  now += UDP_SESSION_IDLE_LIMIT + 1s;
  while ((watched.datagram_count() + 1) % UDP_PURGE_INTERVAL != 0) handle(Bytes{1}, C);
  EXPECT_TRUE(seen.expired.empty());
  handle(Bytes{1}, C);
  ASSERT_EQ(seen.expired.size(), 1u);
  EXPECT_EQ(seen.expired[0].first, token_n(1));
  EXPECT_EQ(seen.expired[0].second, now - last_seen);
  EXPECT_TRUE(seen.from_node.empty());
}

}  // namespace
}  // namespace zantvelk
