// Every road over TLS, and what happens to connections that do not speak it.

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "server/net/tls_identity.hpp"
#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_client.hpp"

namespace zantvelk::test {
namespace {

// The certificate and the acceptor are built once for the suite and shared, while each test starts
// its own server from options().
class TlsServerTest : public ::testing::Test {
 protected:
  // Goes the way a deployed identity would: a generated certificate is exported to a PKCS#12
  // archive, then loaded with the same password.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    auto id = make_certificate(dir_->path().string(), "server");
    ASSERT_TRUE(id);
    auto archive = export_pkcs12(dir_->path().string(), "server", *id, "pw");
    ASSERT_TRUE(archive);
    auto acceptor = load_tls_identity(*archive, "pw");
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error();
    acceptor_ = new SecureAcceptor(*acceptor);
  }
  static void TearDownTestSuite() {
    // Deleting null is harmless, so this also holds when the setup stopped before the acceptor
    // existed.
    delete acceptor_;
    delete dir_;
  }
  // Gives the server a copy of the shared acceptor handle. The shortened time-outs are the
  // default; tests that depend on a particular limit pass their own.
  static TestServer::Options options(Timeouts t = fast_timeouts()) {
    TestServer::Options o;
    o.tls = *acceptor_;
    o.timeouts = t;
    return o;
  }
  static inline TempDir* dir_ = nullptr;
  static inline SecureAcceptor* acceptor_ = nullptr;
};

// A Velk registered over TLS.
struct TlsVelk {
  TestKey key;
  TlsClient conn;
  bool registered = false;
  // Connects, registers and waits for the answer within the constructor. The acknowledgement has
  // to be the first packet received; otherwise registered stays false, so tests must check it
  // before relying on the Velk.
  explicit TlsVelk(TestServer& s) : conn(s.address(), s.port()) {
    conn.send_packet(Packet{key.register_message()});
    auto ack = conn.read_packet();
    registered = ack && std::holds_alternative<msg::RegisterAck>(*ack);
  }
};

template <class T>
std::optional<T> read_tls_kind(TlsClient& c, std::chrono::milliseconds limit = 2s) {
  // Packets of other kinds are dropped, so callers can't read them later. The limit applies to
  // each packet and not to the whole search, and the count bounds the loop if the wanted kind
  // never comes.
  for (int i = 0; i < 50; ++i) {
    auto p = c.read_packet(limit);
    if (!p) return std::nullopt;
    if (auto* m = std::get_if<T>(&*p)) return *m;
  }
  return std::nullopt;
}

// Follows one connection attempt from end to end: register, query presence, broker, exchange
// candidates, then fall back to the relay and close it one direction at a time. The token from
// ConnectAccepted ties the candidate and fallback steps together, and the one in RelayInvite
// admits the joiner.
TEST_F(TlsServerTest, RegistrationPresenceBrokeringAndRelay) {
  TestServer server(options());
  TlsVelk target(server);
  ASSERT_TRUE(target.conn.ok());
  ASSERT_TRUE(target.registered);
  EXPECT_NE(target.conn.protocol(), "TLSv1.1");

  TlsClient query(server.address(), server.port());
  // Asks about one registered id and one that nobody registered; the reply must contain just the
  // first.
  query.send_packet(Packet{msg::PresenceQuery{{target.key.id(), 123456789}, ""}});
  auto reply = read_tls_kind<msg::PresenceReply>(query);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->velk_ids, std::vector<VelkId>{target.key.id()});

  TlsClient requester(server.address(), server.port());
  requester.send_packet(Packet{msg::ConnectRequest{target.key.id(), ""}});
  auto incoming = read_tls_kind<msg::IncomingConnection>(target.conn);
  auto accepted = read_tls_kind<msg::ConnectAccepted>(requester);
  ASSERT_TRUE(incoming && accepted);
  requester.send_packet(Packet{msg::CandidateReport{accepted->token, "ra", "rb"}});
  ASSERT_TRUE(read_tls_kind<msg::PeerCandidates>(target.conn));
  target.conn.send_packet(Packet{msg::CandidateReport{accepted->token, "ta", "tb"}});
  auto peer = read_tls_kind<msg::PeerCandidates>(requester);
  ASSERT_TRUE(peer);
  // The requester must get the target's candidates and not an echo of its own "ra".
  EXPECT_EQ(peer->candidate_a, "ta");

  requester.send_packet(Packet{msg::FallbackRelayRequest{accepted->token}});
  auto invite = read_tls_kind<msg::RelayInvite>(target.conn);
  ASSERT_TRUE(invite);
  // The relay is joined over a new connection, while the requester's existing one turns into its
  // end of the relay and the target's stays registered.
  TlsClient joiner(server.address(), server.port());
  joiner.send_packet(Packet{msg::RelayJoin{invite->token, ""}});
  ASSERT_TRUE(read_tls_kind<msg::RelayReady>(joiner));
  ASSERT_TRUE(read_tls_kind<msg::RelayReady>(requester));

  // A fixed seed gives the same bytes on each run. At 100,000 bytes, a direction needs at least
  // seven TLS records, since one holds at most 16,384 bytes of plaintext, so reassembly across
  // records is covered.
  std::mt19937 gen(7);
  std::vector<std::uint8_t> up(100000), down(100000);
  for (auto& b : up) b = static_cast<std::uint8_t>(gen());
  for (auto& b : down) b = static_cast<std::uint8_t>(gen());
  ASSERT_TRUE(requester.send_bytes(up));
  ASSERT_TRUE(joiner.send_bytes(down));
  EXPECT_TRUE(joiner.read_bytes(up.size(), 5s) == up);
  EXPECT_TRUE(requester.read_bytes(down.size(), 5s) == down);

  // Half-close: the requester's closure alert reaches the joiner, which can still send.
  requester.shutdown_send();
  EXPECT_TRUE(joiner.closed_by_peer(2s));
  ASSERT_TRUE(joiner.send_bytes({9, 8, 7}));
  EXPECT_EQ(requester.read_bytes(3), (std::vector<std::uint8_t>{9, 8, 7}));
  joiner.shutdown_send();
  EXPECT_TRUE(requester.closed_by_peer(2s));
  EXPECT_TRUE(server.wait_quiet(1));  // only the target is still connected
}

TEST_F(TlsServerTest, QueuedMessagesArriveWhileHalfARecordWaitsInTheSocket) {
  Timeouts t = fast_timeouts();
  t.registered_idle = 10s;  // nothing here may end by the window
  TestServer server(options(t));
  // 108 wakes of 60 kB for one helper within seconds test the queue, not the
  // request rates, which would answer most of them unreachable: lifted here.
  RequestRateLimits unlimited;
  unlimited.unlimited = true;
  server.state().request_rate.set_limits(unlimited);
  TlsVelk velk(server);
  ASSERT_TRUE(velk.registered);
  // A small receive buffer, so that a few messages fill the connection.
  const int rcvbuf = 64 * 1024;
  ASSERT_EQ(::setsockopt(velk.conn.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf), 0);

  // More wake requests than the queue holds, from several requesters at once,
  // each large enough that while the Velk does not read, the connection fills
  // and the server's write waits: the queue fills up and senders wait for room.
  constexpr int REQUESTERS = 9, EACH = 12, TOTAL = REQUESTERS * EACH;
  const std::string big(60000, 'w');
  std::atomic<int> answered{0};
  std::vector<std::thread> requesters;
  for (int r = 0; r < REQUESTERS; ++r) {
    requesters.emplace_back([&, r] {
      for (int i = 0; i < EACH; ++i) {
        TlsClient c(server.address(), server.port());
        const std::string text = std::to_string(r * EACH + i) + big;
        c.send_packet(Packet{msg::WakeRequest{velk.key.id(), text, ""}});
        auto result = read_tls_kind<msg::WakeResult>(c, 9s);
        if (result && result->ok) ++answered;
      }
    });
  }
  // Until the queue takes no more: a requester waits for room in it.
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().senders_waiting > 0; }, 20s))
      << "the queue never filled";
  ASSERT_LT(answered.load(), TOTAL);

  // Half a KeepAlive record in the server's socket: the session cannot read a
  // byte of it until the rest comes, and the rest never does.
  auto record = velk.conn.sealed(Packet{msg::KeepAlive{}});
  ASSERT_GT(record.size(), 10u);
  record.resize(record.size() / 2);
  ASSERT_TRUE(velk.conn.send_raw(record));

  std::set<std::string> arrived;
  for (int i = 0; i < 2 * TOTAL && static_cast<int>(arrived.size()) < TOTAL; ++i) {
    auto forward = read_tls_kind<msg::WakeForward>(velk.conn, 5s);
    if (!forward) break;
    arrived.insert(forward->wake_text);
  }
  for (auto& th : requesters) th.join();
  EXPECT_EQ(static_cast<int>(arrived.size()), TOTAL);
  EXPECT_EQ(answered.load(), TOTAL);
}

TEST_F(TlsServerTest, PlainProtocolToTheTlsPortClosesAndServerGoesOn) {
  TestServer server(options());
  RawClient plain(server.address(), server.port());
  plain.send_packet(Packet{msg::KeepAlive{}});
  // The frame is not a TLS handshake, so the server must hang up; the registration that follows
  // shows that other clients are still served.
  EXPECT_TRUE(plain.closed_by_peer(1s));
  TlsVelk v(server);
  EXPECT_TRUE(v.registered);
}

// The production limit of the handshake, hit exactly on a clock the test
// moves: a handshake begun a moment before the tenth second completes, a
// client silent until then is closed.
TEST_F(TlsServerTest, SilentClientIsClosedAtTheHandshakeLimitExactly) {
  ManualClock clock;
  TestServer server(options(Timeouts{}));  // the real 10 seconds
  TlsClient late(server.address(), server.port(), TlsClient::Handshake::later);
  RawClient silent(server.address(), server.port());
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 2; }));
  server.settle();
  clock.advance(10s - 1ms);
  ASSERT_TRUE(late.handshake());
  TestKey key;
  ASSERT_TRUE(late.send_packet(Packet{key.register_message()}));
  EXPECT_TRUE(read_tls_kind<msg::RegisterAck>(late));
  server.settle();
  clock.advance(1ms);
  EXPECT_TRUE(silent.closed_by_peer(5s));
  EXPECT_TRUE(server.wait_quiet(1));  // slot and per-address count given back
}

// The same limit on the real clock, short: silence ends the connection, and
// not before the limit has passed.
TEST_F(TlsServerTest, SilentClientIsClosedAfterTheHandshakeLimit) {
  Timeouts t = fast_timeouts();
  t.tls_handshake = 300ms;
  TestServer server(options(t));
  const auto connecting = std::chrono::steady_clock::now();  // the limit runs from after this
  RawClient silent(server.address(), server.port());
  EXPECT_TRUE(silent.closed_by_peer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - connecting, 300ms);
  EXPECT_TRUE(server.wait_quiet());  // slot and per-address count given back
}

TEST_F(TlsServerTest, OldProtocolVersionsAreRefused) {
  TestServer server(options());
  for (std::string version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    auto result = run_process("/usr/bin/openssl",
                              {"s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), version,
                               "-cipher", "DEFAULT@SECLEVEL=0"},
                              clean_environment(), 10s);
    auto all = result.out + result.err;
    // Here the client itself could not offer the version, so a failure would say nothing about the
    // server. The skip leaves the whole test, including the final registration.
    if (all.find("no protocols available") != std::string::npos ||
        all.find("unknown option") != std::string::npos) {
      GTEST_SKIP() << "this openssl cannot offer " << version;
    }
    EXPECT_NE(result.exit_code, 0) << all;
    // Refused during the handshake: no cipher was ever agreed.
    EXPECT_NE(all.find("Cipher is (NONE)"), std::string::npos) << all;
  }
  TlsVelk v(server);
  EXPECT_TRUE(v.registered);
}

}  // namespace
}  // namespace zantvelk::test
