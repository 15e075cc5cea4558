// The cluster registry's rules against a real bucket: the conflict rule, the
// same key winning, the replay rule surviving the Velk's departure, and a race
// of two nodes for one ID that exactly one wins each round.

#include "server/cluster/cluster_registry.hpp"

#include <atomic>
#include <barrier>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::cluster {
namespace {

using test::NatsServer;
using test::TestServer;

PublicKey key_filled(std::uint8_t b) {
  PublicKey k;
  k.fill(b);
  return k;
}

TEST(RegistryRecord, RoundTripsAndRefusesForeignBytes) {
  RegistryRecord online{"0123456789abcdef", 42, key_filled(0xab), 1700000000};
  EXPECT_EQ(decode_record(encode_record(online)), online);
  RegistryRecord offline{"", 0, key_filled(0x01), 5};
  EXPECT_EQ(decode_record(encode_record(offline)), offline);

  for (const std::string& bad : std::vector<std::string>{"", "node", "n 1 ab 2", "n x " + std::string(64, 'a') + " 2",
                          "n 1 " + std::string(64, 'g') + " 2", "n 1 " + std::string(64, 'a') + " 2 extra",
                          " 1 " + std::string(64, 'a') + " 2"}) {
    EXPECT_FALSE(decode_record(Bytes(bad.begin(), bad.end()))) << bad;
  }
}

// Two nodes: each its own connection, bucket handle and registry.
class ClusterRegistryTest : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<NatsLink> link;
    std::unique_ptr<KvBucket> bucket;
  };

  void SetUp() override { ASSERT_TRUE(nats_.started()) << nats_.start_error(); }

  Node node() {
    NatsLink::Options o;
    o.urls = {nats_.url()};
    auto link = NatsLink::open(std::move(o));
    EXPECT_TRUE(link.has_value());
    if (!link) return {};
    EXPECT_TRUE(TestServer::wait_until([&] { return (*link)->connected(); }, 5s));
    auto b = (*link)->bucket("zv_registry_test", true);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
    if (!b) return {};
    return {std::move(*link), std::move(*b)};
  }

  NatsServer nats_;
  // Which sessions are alive, as the nodes would say; all by default.
  std::atomic<bool> holders_alive_{true};
  ClusterRegistry registry_{[this](VelkId, const RegistryRecord&) { return holders_alive_.load(); }};
};

TEST_F(ClusterRegistryTest, ConflictSameKeyAndReplay) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(a.bucket && b.bucket);
  const VelkId id = 761709175;
  const RegistryRecord first{"nodea", 1, key_filled(1), 1000};

  auto rev = registry_.claim(*a.bucket, id, first);
  ASSERT_TRUE(rev.has_value());
  auto seen = registry_.online(*b.bucket, id);
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ(**seen, first);

  // Another key while the holder lives, even with a newer timestamp.
  EXPECT_EQ(registry_.claim(*b.bucket, id, {"nodeb", 1, key_filled(2), 1001}).error(), ClaimRefusal::Conflict);
  // The same signed registration again, at another node: a replay.
  EXPECT_EQ(registry_.claim(*b.bucket, id, {"nodeb", 2, key_filled(1), 1000}).error(), ClaimRefusal::Replay);
  EXPECT_EQ(registry_.claim(*b.bucket, id, {"nodeb", 2, key_filled(1), 999}).error(), ClaimRefusal::Replay);
  // The same key, signed afresh, wins at the other node.
  const RegistryRecord moved{"nodeb", 3, key_filled(1), 1002};
  auto rev2 = registry_.claim(*b.bucket, id, moved);
  ASSERT_TRUE(rev2.has_value());
  EXPECT_EQ(**registry_.online(*a.bucket, id), moved);

  // The first session ends late: its release leaves the newer entry alone.
  registry_.release(*a.bucket, id, *rev, first);
  EXPECT_EQ(**registry_.online(*a.bucket, id), moved);

  // The newer one ends: offline everywhere, and its timestamp is kept.
  registry_.release(*b.bucket, id, *rev2, moved);
  EXPECT_FALSE(registry_.online(*a.bucket, id)->has_value());
  EXPECT_EQ(registry_.claim(*a.bucket, id, {"nodea", 4, key_filled(2), 1002}).error(), ClaimRefusal::Replay);
  // Now another key may take the ID.
  EXPECT_TRUE(registry_.claim(*a.bucket, id, {"nodea", 5, key_filled(2), 1003}).has_value());
}

TEST_F(ClusterRegistryTest, AnotherKeyTakesOverFromADeadHolder) {
  auto a = node();
  ASSERT_TRUE(a.bucket);
  const VelkId id = 123456789;
  ASSERT_TRUE(registry_.claim(*a.bucket, id, {"gone", 1, key_filled(1), 10}).has_value());
  holders_alive_ = false;  // its node stopped beating
  EXPECT_FALSE(registry_.online(*a.bucket, id)->has_value());
  EXPECT_TRUE(registry_.claim(*a.bucket, id, {"nodea", 1, key_filled(2), 11}).has_value());
}

TEST_F(ClusterRegistryTest, UnreachableBucketIsNotARefusal) {
  auto a = node();
  ASSERT_TRUE(a.bucket);
  nats_.stop();
  ASSERT_TRUE(TestServer::wait_until([&] { return !a.link->connected(); }, 5s));
  EXPECT_EQ(registry_.claim(*a.bucket, 111111111, {"nodea", 1, key_filled(1), 10}).error(),
            ClaimRefusal::Unavailable);
}

// Two nodes, two keys, one ID, many rounds: each round both claim at once and
// exactly one wins; the winner then leaves so the next round starts free.
TEST_F(ClusterRegistryTest, RaceForOneIdHasOneWinnerEachRound) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(a.bucket && b.bucket);
  const VelkId id = 555555555;
  constexpr int ROUNDS = 40;
  std::uint64_t timestamp = 100;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::uint64_t ts = timestamp++;
    const RegistryRecord ra{"nodea", static_cast<std::uint64_t>(round), key_filled(1), ts};
    const RegistryRecord rb{"nodeb", static_cast<std::uint64_t>(round), key_filled(2), ts};
    Result<std::uint64_t, ClaimRefusal> out_a = ClaimRefusal::Unavailable;
    Result<std::uint64_t, ClaimRefusal> out_b = ClaimRefusal::Unavailable;
    std::barrier start(2);
    std::thread ta([&] {
      start.arrive_and_wait();
      out_a = registry_.claim(*a.bucket, id, ra);
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      out_b = registry_.claim(*b.bucket, id, rb);
    });
    ta.join();
    tb.join();
    ASSERT_NE(out_a.has_value(), out_b.has_value()) << "round " << round;
    const bool a_won = out_a.has_value();
    EXPECT_EQ((a_won ? out_b : out_a).error(), ClaimRefusal::Conflict) << "round " << round;
    auto held = registry_.online(*a.bucket, id);
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ(**held, a_won ? ra : rb);
    registry_.release(a_won ? *a.bucket : *b.bucket, id, a_won ? *out_a : *out_b, a_won ? ra : rb);
  }
}

}  // namespace
}  // namespace zantvelk::cluster
