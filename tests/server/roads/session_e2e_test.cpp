// Sessions seen on the wire: first-message dispatch, registration, the registered
// loop, presence queries and admission.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ctime>
#include <fstream>
#include <thread>

#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"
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

// The production limit, hit exactly on a clock the test moves: a first message
// completed a moment before the tenth second is read (and answered), silence
// until then is closed without a word.
TEST(FirstMessage, TenSecondLimitExactly) {
  ManualClock clock;
  TestServer::Options o;
  o.timeouts = Timeouts{};
  TestServer server(o);
  RawClient late(server.address(), server.port());
  RawClient silent(server.address(), server.port());
  late.send_bytes(bytes({0, 0, 0}));  // three prefix bytes, then nothing for a while
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 2; }));
  server.settle();
  clock.advance(10s - 1ms);
  late.send_bytes(bytes({1, static_cast<int>(PacketType::KeepAlive)}));
  EXPECT_EQ(read_refusal(late), "unexpected initial message");
  server.settle();
  clock.advance(1ms);
  EXPECT_TRUE(silent.closed_by_peer(5s));
  EXPECT_TRUE(server.wait_quiet());
}

TEST(Registration, AcceptedAndRefused) {
  TestServer::Options o;
  o.relay_key = "sesame";
  // Up long enough that the window's far end behind the clock counts as after
  // its start.
  o.started_wall = now_s() - 400;
  TestServer server(o);
  // Messages are built right before they are sent; the wall clock works in whole
  // seconds, so an attempt during which the second turned over is tried again.
  // Every attempt signs with a key of its own: one key's timestamps must grow
  // from one registration to the next.
  struct Case {
    const char* name;
    std::function<msg::Register(const TestKey&)> message;
    std::string expected;  // "" means RegisterAck
  };
  auto signed_at = [](std::int64_t offset) {
    return [offset](const TestKey& key) { return key.register_message(now_s() + offset, "sesame"); };
  };
  auto changed = [](std::int64_t offset, std::function<void(msg::Register&)> change) {
    return [offset, change](const TestKey& key) {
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
      {"wrong key", [](const TestKey& key) { return key.register_message(std::nullopt, "Sesame"); },
       "invalid relay access key"},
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
      TestKey key;
      RawClient conn(server.address(), server.port());
      conn.send_packet(Packet{c.message(key)});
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

// The text a registration with `message` gets ("" for RegisterAck), with its
// connection kept open in `conn`.
std::string register_with(RawClient& conn, const Packet& message) {
  conn.send_packet(message);
  auto reply = conn.read_packet();
  if (!reply) return "nothing";
  if (std::holds_alternative<msg::RegisterAck>(*reply)) return "";
  if (auto* e = std::get_if<msg::ServerError>(&*reply)) return e->text;
  return "another message";
}

TEST(Registration, ReplayedRegisterIsRefusedWhileAFreshOneOfTheSameKeyIsAccepted) {
  TestServer server;
  TestKey key;
  const std::uint64_t t = now_s();
  const Packet captured{key.register_message(t)};
  RawClient velk(server.address(), server.port());
  ASSERT_EQ(register_with(velk, captured), "");

  // The same bytes from elsewhere, while the Velk is online and after it left.
  RawClient replayer(server.address(), server.port());
  EXPECT_EQ(register_with(replayer, captured), "signed relay registration with valid timestamp required");
  EXPECT_TRUE(replayer.closed_by_peer(1s));
  RawClient waker(server.address(), server.port());
  waker.send_packet(Packet{msg::WakeRequest{key.id(), "still the Velk", ""}});
  auto forward = read_kind<msg::WakeForward>(velk);
  ASSERT_TRUE(forward);
  EXPECT_EQ(forward->wake_text, "still the Velk");
  velk.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));
  RawClient late_replayer(server.address(), server.port());
  EXPECT_EQ(register_with(late_replayer, captured), "signed relay registration with valid timestamp required");

  // A registration the key signs afresh (a later second) is accepted, even one
  // signed earlier than the wall clock as long as it is newer than the capture.
  RawClient again(server.address(), server.port());
  EXPECT_EQ(register_with(again, Packet{key.register_message(t + 1)}), "");
  // An older timestamp, though still in the window, is refused from then on.
  RawClient older(server.address(), server.port());
  EXPECT_EQ(register_with(older, Packet{key.register_message(t - 1)}),
            "signed relay registration with valid timestamp required");
  EXPECT_EQ(server.state().online_subset({key.id()}).size(), 1u);
}

TEST(Registration, ReconnectInTheSameSecondIsRefusedOnceAndTheNextSecondSucceeds) {
  TestServer server;
  TestKey key;
  const std::uint64_t t = now_s();
  RawClient first(server.address(), server.port());
  ASSERT_EQ(register_with(first, Packet{key.register_message(t)}), "");
  first.close();
  // A Velk that signs each connection with the wall clock and reconnects at
  // once: the same second gives the same signed bytes.
  RawClient same_second(server.address(), server.port());
  EXPECT_EQ(register_with(same_second, Packet{key.register_message(t)}),
            "signed relay registration with valid timestamp required");
  RawClient next_second(server.address(), server.port());
  EXPECT_EQ(register_with(next_second, Packet{key.register_message(t + 1)}), "");
}

TEST(Registration, ConflictKeepsTheEarlierEntry) {
  TestServer server;
  OnlineVelk first(server);
  ASSERT_TRUE(first.registered);
  // Another key cannot take the ID while the first session is open. Build a
  // message that claims the first ID with a second key: the ownership check
  // would refuse it first, so the conflict is reached through the registry.
  TestKey other;
  boost::asio::io_context never_run;  // the queue's worker: nothing is delivered to it here
  auto q = std::make_shared<OutboundReceiver>(never_run.get_executor());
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
  first.send_packet(Packet{key.register_message(now_s())});
  ASSERT_TRUE(read_kind<msg::RegisterAck>(first));

  // A message queued just before the replacement still reaches the first.
  RawClient waker(server.address(), server.port());
  waker.send_packet(Packet{msg::WakeRequest{key.id(), "to first", ""}});
  // Queued once the waker is answered: the two connections are served on
  // their own, and the second registration could otherwise come first.
  auto queued = read_kind<msg::WakeResult>(waker, 5s);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(queued->ok) << queued->text;
  RawClient second(server.address(), server.port());
  second.send_packet(Packet{key.register_message(now_s() + 1)});  // signed afresh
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
  ManualClock clock;
  TestServer server;
  const auto idle = server.state().timeouts.registered_idle;
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  v.conn.send_packet(Packet{msg::ConnectRequest{v.id(), ""}});
  v.conn.send_packet(Packet{msg::CandidateReport{token_of(9), "a", "b"}});  // nobody waits for it
  v.conn.send_packet(Packet{v.key.register_message()});                   // a second Register: ignored
  v.conn.send_packet(Packet{msg::KeepAlive{}});
  auto reply = v.conn.read_packet();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(std::holds_alternative<msg::KeepAlive>(*reply));

  // A KeepAlive a moment before the idle window ends keeps the Velk online,
  // and opens a fresh window.
  for (int i = 0; i < 4; ++i) {
    server.settle();
    clock.advance(idle - 1ms);
    v.conn.send_packet(Packet{msg::KeepAlive{}});
    ASSERT_TRUE(read_kind<msg::KeepAlive>(v.conn)) << i;
  }
  EXPECT_EQ(server.state().online_subset({v.id()}).size(), 1u);
  // Silence for the whole idle window ends the session with nothing written.
  server.settle();
  clock.advance(idle);
  EXPECT_TRUE(v.conn.closed_by_peer(5s));
  EXPECT_TRUE(server.wait_quiet());
  EXPECT_EQ(server.snapshot().registry, 0u);
}

// The same window on the real clock, short: silence ends the session, and not
// before the window has passed.
TEST(RegisteredLoop, IdleWindowOnTheRealClock) {
  TestServer::Options o;
  o.timeouts.registered_idle = 300ms;
  TestServer server(o);
  const auto registering = std::chrono::steady_clock::now();  // the window opens after this
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  EXPECT_TRUE(v.conn.closed_by_peer(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - registering, 300ms);
  EXPECT_TRUE(server.wait_quiet());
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
    clients.back().send_bytes(bytes({0, 2, 0, 0x13, 12}));  // the largest body announced, one byte sent
  }
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == 64; }));
  std::this_thread::sleep_for(200ms);
  auto after = resident_bytes();
  EXPECT_LT(after, before + 8 * 1024 * 1024) << "resident grew by " << (after - before);
}

TEST(Framing, AnnouncedFrameLongerThanAnyMessageEndsTheSessionAtOnce) {
  TestServer server;
  for (auto prefix : {bytes({0, 2, 0, 0x14}), bytes({1, 0, 0, 0})}) {
    RawClient c(server.address(), server.port());
    c.send_bytes(prefix);
    EXPECT_TRUE(c.closed_by_peer(500ms));
  }
}

// A frame of the largest body (a CandidateReport with two full texts).
std::vector<std::uint8_t> largest_frame() {
  const std::string text(MAX_STRING_LEN, 'x');
  PacketError error;
  auto f = frame_bytes(Packet{msg::CandidateReport{token_of(1), text, text}}, error);
  EXPECT_EQ(f.size(), 4 + MAX_BODY_LEN);
  return f;
}

std::vector<std::uint8_t> all_but_last_byte() {
  auto f = largest_frame();
  f.pop_back();
  return f;
}

TEST(Framing, SharedBudgetClosesTheConnectionThatWouldPassIt) {
  TestServer::Options o;
  o.timeouts.first_message = 5s;
  TestServer server(o);
  auto& budget = server.state().frame_budget;
  budget.set_limit(4 * MAX_BODY_LEN + MAX_BODY_LEN / 2);  // room for four and a half
  // One source here: its share is the whole budget.
  budget.set_limits({budget.limit(), budget.limit(), budget.limits().reserve});
  std::vector<RawClient> clients;
  for (std::size_t i = 0; i < 6; ++i) {
    clients.emplace_back(server.address(), server.port());
    clients.back().send_bytes(all_but_last_byte());
    const std::size_t expected = std::min<std::size_t>(i + 1, 4) * MAX_BODY_LEN;
    ASSERT_TRUE(TestServer::wait_until([&] { return budget.held() == expected; })) << i;
  }
  // The fifth and sixth would pass the budget: closed silently, holding nothing.
  EXPECT_TRUE(clients[4].closed_by_peer(1s));
  EXPECT_TRUE(clients[5].closed_by_peer(1s));
  EXPECT_EQ(budget.held(), 4 * MAX_BODY_LEN);
  // The four within it go on: their frame completes (a CandidateReport, which
  // opens no road) and the budget gets their part back.
  for (std::size_t i = 0; i < 4; ++i) {
    clients[i].send_bytes({largest_frame().back()});
    EXPECT_EQ(read_refusal(clients[i]), "unexpected initial message") << i;
  }
  EXPECT_EQ(budget.held(), 0u);
  clients.clear();
  EXPECT_TRUE(server.wait_quiet());
}

// A frame begun must be complete within one idle window from its first byte,
// however many queued messages come meanwhile (each of which opens a fresh
// window): hit exactly on a clock the test moves.
TEST(RegisteredLoop, BegunFrameMustCompleteWithinOneWindowWhateverIsQueued) {
  ManualClock clock;
  TestServer server;
  const auto idle = server.state().timeouts.registered_idle;
  OnlineVelk v(server);
  ASSERT_TRUE(v.registered);
  // A KeepAlive and, in the same segment, the first byte of a frame's body: the
  // session answers the one and reads the other before it waits again.
  PacketError error;
  auto sent = frame_bytes(Packet{msg::KeepAlive{}}, error);
  ASSERT_FALSE(sent.empty());
  for (int b : {0, 0, 0, 2, 9}) sent.push_back(static_cast<std::uint8_t>(b));
  ASSERT_TRUE(v.conn.send_bytes(sent));
  ASSERT_TRUE(read_kind<msg::KeepAlive>(v.conn));
  server.settle();

  // A moment before the window of the begun frame ends, queued messages are
  // still written, each starting a fresh window of its own.
  clock.advance(idle - 1ms);
  for (int i = 0; i < 4; ++i) {
    RawClient w(server.address(), server.port());
    w.send_packet(Packet{msg::WakeRequest{v.id(), "x", ""}});
    ASSERT_TRUE(read_kind<msg::WakeResult>(w));
    ASSERT_TRUE(read_kind<msg::WakeForward>(v.conn)) << i;
  }
  server.settle();
  // The frame's window is over, however fresh the last queued message's is.
  clock.advance(1ms);
  EXPECT_TRUE(v.conn.closed_by_peer(5s));
  EXPECT_TRUE(server.wait_quiet());
  EXPECT_EQ(server.snapshot().registry, 0u);
}

}  // namespace
}  // namespace zantvelk::test
