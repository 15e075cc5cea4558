// Sessions seen on the wire: first-message dispatch, registration, the registered
// loop, presence queries and admission.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ctime>
#include <fstream>
#include <thread>

#include "server/roads/registration_proof.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

// The server's own wall clock: time() is coarser and may still show the previous
// second when the server already sees the next.
std::uint64_t now_s() { return wall_clock_seconds(); }

std::vector<std::uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<std::uint8_t> v;
  for (int x : b) v.push_back(static_cast<std::uint8_t>(x));
  return v;
}

TEST(FirstMessage, SilentEndsAndUnexpectedKinds) {
  TestServer server;
  {
    SCOPED_TRACE("nothing sent: closed after the first-message limit, nothing written");
    RawClient c(server.address(), server.port());
    EXPECT_FALSE(c.closed_by_peer(600ms));
    EXPECT_TRUE(c.closed_by_peer(2s));
  }
  {
    SCOPED_TRACE("unknown type byte: closed without a ServerError");
    RawClient c(server.address(), server.port());
    c.send_bytes(bytes({0, 0, 0, 1, 0x14}));
    EXPECT_TRUE(c.closed_by_peer(1s));
  }
  {
    SCOPED_TRACE("frame too large: closed at once");
    RawClient c(server.address(), server.port());
    c.send_bytes(bytes({1, 0, 0, 1}));
    EXPECT_TRUE(c.closed_by_peer(500ms));
  }
  for (auto kind : {Packet{msg::KeepAlive{}}, Packet{msg::RegisterAck{}}, Packet{msg::RelayReady{}},
                    Packet{msg::CandidateReport{}}, Packet{msg::FallbackRelayRequest{}},
                    Packet{msg::TokenNotice{}}, Packet{msg::WakeResult{}}}) {
    SCOPED_TRACE(static_cast<int>(packet_type(kind)));
    RawClient c(server.address(), server.port());
    c.send_packet(kind);
    EXPECT_EQ(read_refusal(c), "unexpected initial message");
    EXPECT_TRUE(c.closed_by_peer(1s));
  }
  EXPECT_TRUE(server.wait_quiet());
}

TEST(FirstMessage, RealTimeTenSecondLimit) {
  // The production limit, once, in real time.
  TestServer::Options o;
  o.timeouts = Timeouts{};
  TestServer server(o);
  RawClient c(server.address(), server.port());
  c.send_bytes(bytes({0, 0, 0}));  // three prefix bytes, then silence
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_by_peer(12s));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9500ms);
  EXPECT_LE(waited, 11500ms);
}

TEST(Registration, AcceptedAndRefused) {
  TestServer::Options o;
  o.relay_key = "sesame";
  TestServer server(o);
  TestKey key;
  // Messages are built right before they are sent; the wall clock works in whole
  // seconds, so an attempt during which the second turned over is tried again.
  struct Case {
    const char* name;
    std::function<msg::Register()> message;
    std::string expected;  // "" means RegisterAck
  };
  auto signed_at = [&](std::int64_t offset) {
    return [&key, offset] { return key.register_message(now_s() + offset, "sesame"); };
  };
  auto changed = [&](std::int64_t offset, std::function<void(msg::Register&)> change) {
    return [&key, offset, change] {
      auto m = key.register_message(now_s() + offset, "sesame");
      change(m);
      return m;
    };
  };
  auto no_tail = [](msg::Register& m) {
    m.timestamp = 0;
    m.signature = {};
  };
  std::vector<Case> cases = {
      {"fresh", signed_at(0), ""},
      {"300 s behind", signed_at(-300), ""},
      {"300 s ahead", signed_at(300), ""},
      {"301 s behind", signed_at(-301), "signed relay registration with valid timestamp required"},
      {"301 s ahead", signed_at(301), "signed relay registration with valid timestamp required"},
      {"no tail", changed(0, no_tail), "signed relay registration with valid timestamp required"},
      {"wrong key", [&key] { return key.register_message(std::nullopt, "Sesame"); }, "invalid relay access key"},
      {"wrong key before timestamp",
       changed(0, [&](msg::Register& m) { no_tail(m); m.relay_key = "wrong"; }), "invalid relay access key"},
      {"derived id plus one", changed(0, [](msg::Register& m) { m.velk_id += 1; }),
       "invalid Velk ID ownership signature"},
      {"signed another timestamp", changed(0, [](msg::Register& m) { m.timestamp += 1; }),
       "invalid Velk ID ownership signature"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto before = now_s();
      RawClient conn(server.address(), server.port());
      conn.send_packet(Packet{c.message()});
      auto reply = conn.read_packet();
      ASSERT_TRUE(reply);
      if (auto* ack = std::get_if<msg::RegisterAck>(&*reply)) {
        got = ack->ok ? "" : "RegisterAck false";
      } else if (auto* e = std::get_if<msg::ServerError>(&*reply)) {
        got = e->text;
        EXPECT_TRUE(conn.closed_by_peer(1s));
      } else {
        got = "another message";
      }
      if (got == c.expected || now_s() == before) break;
    }
    EXPECT_EQ(got, c.expected);
  }
  EXPECT_TRUE(server.wait_quiet());
  EXPECT_EQ(server.snapshot().registry, 0u);
}

TEST(Registration, ConflictKeepsTheEarlierEntry) {
  TestServer server;
  OnlineVelk first(server);
  ASSERT_TRUE(first.registered);
  // Another key cannot take the ID while the first session is open. Build a
  // message that claims the first ID with a second key: the ownership check
  // would refuse it first, so the conflict is reached through the registry.
  TestKey other;
  auto q = std::make_shared<OutboundReceiver>(boost::asio::system_executor());
  auto outcome = server.state().register_velk(first.id(), other.public_key(), q->make_sender());
  EXPECT_TRUE(std::holds_alternative<Conflict>(outcome));
  // The entry still reaches the first connection.
  RawClient waker(server.address(), server.port());
  waker.send_packet(Packet{msg::WakeRequest{first.id(), "still me", ""}});
  auto forward = read_kind<msg::WakeForward>(first.conn);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->wake_text, "still me");
}

TEST(Registration, SameKeyMovesQueuedMessagesToTheNewestConnection) {
  TestServer server;
  TestKey key;
  RawClient first(server.address(), server.port());
  first.send_packet(Packet{key.register_message()});
  ASSERT_TRUE(read_kind<msg::RegisterAck>(first));

  // A message queued just before the replacement still reaches the first.
  RawClient waker(server.address(), server.port());
  waker.send_packet(Packet{msg::WakeRequest{key.id(), "to first", ""}});
  RawClient second(server.address(), server.port());
  second.send_packet(Packet{key.register_message()});
  ASSERT_TRUE(read_kind<msg::RegisterAck>(second));
  auto early = read_kind<msg::WakeForward>(first);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->wake_text, "to first");

  RawClient waker2(server.address(), server.port());
  waker2.send_packet(Packet{msg::WakeRequest{key.id(), "to second", ""}});
  auto later = read_kind<msg::WakeForward>(second);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->wake_text, "to second");
  EXPECT_FALSE(first.read_packet(300ms));

  // The first connection's end leaves the newer entry alone.
  first.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 1; }));
  EXPECT_EQ(server.state().online_subset({key.id()}).size(), 1u);
  RawClient waker3(server.address(), server.port());
  waker3.send_packet(Packet{msg::WakeRequest{key.id(), "again", ""}});
  EXPECT_TRUE(read_kind<msg::WakeForward>(second));
}

TEST(RegisteredLoop, KeepAliveAnsweredOthersIgnoredIdleEnds) {
  TestServer server;
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  v.conn.send_packet(Packet{msg::ConnectRequest{v.id(), ""}});
  v.conn.send_packet(Packet{msg::CandidateReport{token_of(9), "a", "b"}});  // nobody waits for it
  v.conn.send_packet(Packet{v.key.register_message()});                   // a second Register: ignored
  v.conn.send_packet(Packet{msg::KeepAlive{}});
  auto reply = v.conn.read_packet();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<msg::KeepAlive>(*reply));

  // KeepAlive more often than the idle window keeps the Velk online.
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(700ms);
    v.conn.send_packet(Packet{msg::KeepAlive{}});
    ASSERT_TRUE(read_kind<msg::KeepAlive>(v.conn)) << i;
  }
  EXPECT_EQ(server.state().online_subset({v.id()}).size(), 1u);
  // Silence for the idle window ends the session with nothing written.
  EXPECT_TRUE(v.conn.closed_by_peer(2500ms));
  EXPECT_TRUE(server.wait_quiet());
  EXPECT_EQ(server.snapshot().registry, 0u);
}

TEST(RegisteredLoop, FrameSentByteByByteSurvivesQueuedTraffic) {
  TestServer server;
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; i < 400 && !stop; ++i) {
      RawClient w(server.address(), server.port());
      w.send_packet(Packet{msg::WakeRequest{v.id(), "x", ""}});
      w.read_packet(500ms);
    }
  });
  // Three KeepAlive frames, one byte at a time, while wake forwards keep coming.
  int answered = 0;
  std::thread reader([&] {
    for (int i = 0; i < 2000 && answered < 3; ++i) {
      auto p = v.conn.read_packet(1s);
      if (!p) break;
      if (std::holds_alternative<msg::KeepAlive>(*p)) ++answered;
    }
  });
  for (int k = 0; k < 3; ++k) {
    for (int b : {0, 0, 0, 1, 9}) {
      v.conn.send_bytes({static_cast<std::uint8_t>(b)});
      std::this_thread::sleep_for(20ms);
    }
  }
  reader.join();
  stop = true;
  flood.join();
  EXPECT_EQ(answered, 3);
}

TEST(RegisteredLoop, VelkThatStopsReadingIsDroppedAndSendersFail) {
  TestServer server;
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  int refused_at = -1;
  std::string big(60000, 'w');
  for (int i = 0; i < 2000 && refused_at < 0; ++i) {
    RawClient w(server.address(), server.port());
    w.send_packet(Packet{msg::WakeRequest{v.id(), big, ""}});
    auto r = read_kind<msg::WakeResult>(w, 5s);
    ASSERT_TRUE(r) << i;
    if (!r->ok) refused_at = i;
  }
  EXPECT_GE(refused_at, 0) << "the stalled Velk never gave up its queue";
}

TEST(Presence, OrderAndDuplicatesKept) {
  TestServer::Options o;
  o.relay_key = "k";
  TestServer server(o);
  OnlineVelk x(server, "k");
  ASSERT_TRUE(x.registered);
  const VelkId y = 123456789;
  RawClient c(server.address(), server.port());
  c.send_packet(Packet{msg::PresenceQuery{{x.id(), y, x.id()}, "k"}});
  auto reply = read_kind<msg::PresenceReply>(c);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->velk_ids, (std::vector<VelkId>{x.id(), x.id()}));
  EXPECT_TRUE(c.closed_by_peer(1s));

  RawClient wrong(server.address(), server.port());
  wrong.send_packet(Packet{msg::PresenceQuery{{x.id()}, ""}});
  EXPECT_EQ(read_refusal(wrong), "invalid relay access key");

  x.conn.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));
  RawClient after(server.address(), server.port());
  after.send_packet(Packet{msg::PresenceQuery{{x.id()}, "k"}});
  auto none = read_kind<msg::PresenceReply>(after);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->velk_ids.empty());
}

TEST(Admission, SixtyFifthConnectionFromOneAddressIsClosed) {
  TestServer server;
  std::vector<RawClient> held;
  for (int i = 0; i < 64; ++i) held.emplace_back(server.address(), server.port(), "127.0.0.2");
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 64; }));
  RawClient extra(server.address(), server.port(), "127.0.0.2");
  EXPECT_TRUE(extra.closed_by_peer(1s));
  // Another address is still admitted.
  RawClient other(server.address(), server.port(), "127.0.0.3");
  EXPECT_FALSE(other.closed_by_peer(200ms));
  // After one of the 64 ends, the address is admitted again.
  held.pop_back();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 64; }));
  RawClient again(server.address(), server.port(), "127.0.0.2");
  EXPECT_FALSE(again.closed_by_peer(200ms));
  held.clear();
  again.close();
  other.close();
  EXPECT_TRUE(server.wait_quiet());
}

TEST(Admission, GlobalSlotsAndRefusedAddressGivesItsSlotBack) {
  TestServer::Options o;
  o.max_connections = 6;
  o.max_connections_per_ip = 3;
  TestServer server(o);
  std::vector<RawClient> held;
  for (int i = 0; i < 3; ++i) held.emplace_back(server.address(), server.port(), "127.0.0.4");
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 3; }));
  // Refused by the per-address limit: must not keep a global slot.
  for (int i = 0; i < 5; ++i) {
    RawClient refused(server.address(), server.port(), "127.0.0.4");
    EXPECT_TRUE(refused.closed_by_peer(1s));
  }
  for (int i = 0; i < 3; ++i) held.emplace_back(server.address(), server.port(), "127.0.0.5");
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 6; }));
  RawClient seventh(server.address(), server.port(), "127.0.0.6");
  EXPECT_TRUE(seventh.closed_by_peer(1s));
  held.clear();
  EXPECT_TRUE(server.wait_quiet());
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(Framing, AnnouncedHugeFramesCostNoMemory) {
  TestServer::Options o;
  o.timeouts.first_message = 3s;
  TestServer server(o);
  auto before = resident_bytes();
  std::vector<RawClient> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back(server.address(), server.port(), "127.0.0.7");
    clients.back().send_bytes(bytes({1, 0, 0, 0, 3}));  // 16 MiB announced, one body byte sent
  }
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 64; }));
  std::this_thread::sleep_for(200ms);
  auto after = resident_bytes();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "resident grew by " << (after - before);
}

}  // namespace
}  // namespace zantvelk::test
