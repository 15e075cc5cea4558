// Replays against registration on the wire: copies of one Register racing each
// other, a refused registration that must leave nothing, a flood of fresh keys
// signing ahead of the clock past the replay table's capacity, and a Register
// captured before a restart.

#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <thread>
#include <vector>

#include "proto/refusals.hpp"
#include "proto/registration_proof.hpp"
#include "tests/support/colliding_keys.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

// What a registration with `message` got ("" for RegisterAck); its connection
// stays open in `conn`.
std::string register_with(RawClient& conn, const Packet& message) {
  conn.send_packet(message);
  auto reply = conn.read_packet(5s);
  if (!reply) return "nothing";
  if (std::holds_alternative<msg::RegisterAck>(*reply)) return "";
  if (auto* e = std::get_if<msg::ServerError>(&*reply)) return e->text;
  return "another message";
}

// The same on a connection of its own, closed afterwards.
std::string register_once(TestServer& server, const TestKey& key, std::uint64_t timestamp) {
  RawClient conn(server.address(), server.port());
  return register_with(conn, Packet{key.register_message(timestamp)});
}

TEST(RegistrationReplay, CopiesOfOneRegisterRacingEachOtherAreAcknowledgedOnce) {
  TestServer server;
  TestKey key;
  const Packet captured{key.register_message(wall_clock_seconds())};
  constexpr int COPIES = 50;
  std::vector<RawClient> conns;
  for (int i = 0; i < COPIES; ++i) conns.emplace_back(server.address(), server.port());
  std::vector<std::string> got(COPIES);
  std::barrier start(COPIES);
  std::vector<std::thread> threads;
  for (int i = 0; i < COPIES; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = register_with(conns[i], captured);
    });
  }
  for (auto& t : threads) t.join();
  int acknowledged = 0;
  for (const auto& text : got) {
    if (text.empty()) {
      ++acknowledged;
    } else {
      EXPECT_EQ(text, refusal::TIMESTAMP_REQUIRED);
    }
  }
  EXPECT_EQ(acknowledged, 1);
  EXPECT_EQ(server.state().online_subset({key.id()}).size(), 1u);
}

TEST(RegistrationReplay, RefusedKeyOfTheSameIdLeavesTheOwnersTimestampsAlone) {
  TestServer server;
  const TestKey owner(SEED_A);
  const TestKey other(SEED_B);
  ASSERT_EQ(owner.id(), SHARED_ID);
  ASSERT_EQ(other.id(), SHARED_ID);
  const std::uint64_t t = wall_clock_seconds();

  RawClient held(server.address(), server.port());
  ASSERT_EQ(register_with(held, Packet{owner.register_message(t)}), "");
  // Another key of the ID signs as far ahead as the window allows: refused,
  // as the ID is held, and it leaves nothing behind.
  EXPECT_EQ(register_once(server, other, t + 299), refusal::ID_HELD_BY_OTHER_KEY);
  held.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));
  // The owner comes back with its next second.
  RawClient back(server.address(), server.port());
  ASSERT_EQ(register_with(back, Packet{owner.register_message(t + 1)}), "");
  back.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));

  // While the owner is away the other key takes the ID, signed far ahead; once
  // it leaves, the owner's own timestamps are all that count for the owner.
  RawClient taker(server.address(), server.port());
  const Packet taken{other.register_message(t + 299)};
  ASSERT_EQ(register_with(taker, taken), "");
  taker.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return server.snapshot().registry == 0; }));
  const Packet owners{owner.register_message(t + 2)};
  RawClient again(server.address(), server.port());
  EXPECT_EQ(register_with(again, owners), "");
  // Each key's registrations are still spent.
  RawClient replay_taken(server.address(), server.port());
  EXPECT_EQ(register_with(replay_taken, taken), refusal::TIMESTAMP_REQUIRED);
  RawClient replay_owners(server.address(), server.port());
  EXPECT_EQ(register_with(replay_owners, owners), refusal::TIMESTAMP_REQUIRED);
  EXPECT_EQ(server.state().online_subset({SHARED_ID}).size(), 1u);
}

TEST(RegistrationReplay, CorrectClocksRegisterThroughAFloodSignedAheadThatOverflowsTheTable) {
  TestServer::Options o;
  // A table small enough for a flood of a few hundred keys to overflow it
  // many times over, with few buckets, so that every floor is hit.
  o.replay = ReplayLimits{32, 8};
  o.started_wall = wall_clock_seconds() - 60;
  TestServer server(o);
  // A Velk whose clock lags a little registered before the flood.
  const TestKey early;
  const std::uint64_t early_signed = wall_clock_seconds() - 10;
  const Packet early_register{early.register_message(early_signed)};
  {
    RawClient conn(server.address(), server.port());
    ASSERT_EQ(register_with(conn, early_register), "");
  }

  constexpr int ROUNDS = 20, FLOOD_PER_ROUND = 25, CORRECT_PER_ROUND = 5;
  int correct = 0;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < FLOOD_PER_ROUND; ++i) {
      const TestKey fresh;
      ASSERT_EQ(register_once(server, fresh, wall_clock_seconds() + 280), "");  // what the window allows
    }
    for (int i = 0; i < CORRECT_PER_ROUND; ++i) {
      const TestKey velk;
      EXPECT_EQ(register_once(server, velk, wall_clock_seconds()), "");
      ++correct;
    }
  }
  EXPECT_EQ(server.state().registration_replay.queued(), 32u);
  // After the flood, as during it.
  for (int i = 0; i < 20; ++i) {
    const TestKey velk;
    EXPECT_EQ(register_once(server, velk, wall_clock_seconds()), "");
  }
  // What the flood pushed out that was signed behind the clock stays spent.
  RawClient replayer(server.address(), server.port());
  EXPECT_EQ(register_with(replayer, early_register), refusal::TIMESTAMP_REQUIRED);
  EXPECT_EQ(correct, ROUNDS * CORRECT_PER_ROUND);
}

TEST(RegistrationReplay, FreshServerRefusesWhatWasSignedBeforeItsStartMinusASecond) {
  TestServer server;
  const std::uint64_t started = server.started_wall();
  const TestKey before, edge;
  EXPECT_EQ(register_once(server, before, started - 2), refusal::TIMESTAMP_REQUIRED);
  EXPECT_EQ(register_once(server, edge, started - 1), "");
  // The refused Velk signing afresh gets in.
  EXPECT_EQ(register_once(server, before, wall_clock_seconds()), "");
}

TEST(RegistrationReplay, RegisterCapturedBeforeARestartIsRefusedAfterIt) {
  const TestKey key;
  std::uint64_t signed_at = 0;
  Packet captured{msg::KeepAlive{}};
  {
    TestServer first;
    signed_at = wall_clock_seconds();
    captured = Packet{key.register_message(signed_at)};
    RawClient conn(first.address(), first.port());
    ASSERT_EQ(register_with(conn, captured), "");
  }
  // The restart comes a second or more after the capture was signed.
  ASSERT_TRUE(TestServer::wait_until([&] { return wall_clock_seconds() >= signed_at + 2; }, 3s));
  TestServer restarted;
  RawClient replayer(restarted.address(), restarted.port());
  EXPECT_EQ(register_with(replayer, captured), refusal::TIMESTAMP_REQUIRED);
  EXPECT_EQ(register_once(restarted, key, wall_clock_seconds()), "");
}

}  // namespace
}  // namespace zantvelk::test
