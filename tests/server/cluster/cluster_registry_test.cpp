// The cluster registry's rules against a real bucket: the conflict rule, the
// same key winning, the replay rule surviving the Velk's departure, and a race
// of two nodes for one ID that exactly one wins each round.

#include "server/cluster/cluster_registry.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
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

// Two nodes: each its own connection, bucket handle and thread the calls run on.
class ClusterRegistryTest : public ::testing::Test {
 protected:
  struct Node {
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io->get_executor()};
    std::thread thread{[io = io.get()] { io->run(); }};
    std::unique_ptr<NatsLink> link;
    std::unique_ptr<KvBucket> bucket;
    Node() = default;
    Node(Node&&) = delete;
    ~Node() {
      work.reset();
      io->stop();
      thread.join();
    }
    // Started on this node's thread; wait with get().
    template <class T>
    std::future<T> start(asio::awaitable<T> a) {
      return asio::co_spawn(*io, std::move(a), asio::use_future);
    }
    template <class T>
    T run(asio::awaitable<T> a) {
      return start(std::move(a)).get();
    }
  };

  void SetUp() override { ASSERT_TRUE(nats_.started()) << nats_.start_error(); }

  std::unique_ptr<Node> node() {
    auto n = std::make_unique<Node>();
    NatsLink::Options o;
    o.urls = {nats_.url()};
    auto link = NatsLink::open(std::move(o));
    EXPECT_TRUE(link.has_value());
    if (!link) return n;
    EXPECT_TRUE(TestServer::wait_until([&] { return (*link)->connected(); }, 5s));
    auto b = (*link)->bucket("zv_registry_test", true);
    EXPECT_TRUE(b.has_value()) << (b ? "" : b.error());
    if (!b) return n;
    n->link = std::move(*link);
    n->bucket = std::move(*b);
    return n;
  }

  NatsServer nats_;
  // Which sessions are alive, as the nodes would say; all by default.
  std::atomic<bool> holders_alive_{true};
  ClusterRegistry registry_{[this](VelkId, const RegistryRecord&) { return holders_alive_.load(); }};
};

TEST_F(ClusterRegistryTest, ConflictSameKeyAndReplay) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(a->bucket && b->bucket);
  const VelkId id = 761709175;
  const RegistryRecord first{"nodea", 1, key_filled(1), 1000};
  auto claim = [&](Node& n, const RegistryRecord& r) { return n.run(registry_.claim(*n.bucket, id, r)); };
  auto online = [&](Node& n) { return n.run(registry_.online(*n.bucket, id)); };

  auto rev = claim(*a, first);
  ASSERT_TRUE(rev.has_value());
  auto seen = online(*b);
  ASSERT_TRUE(seen.has_value() && seen->has_value());
  EXPECT_EQ(**seen, first);

  // Another key while the holder lives, even with a newer timestamp.
  EXPECT_EQ(claim(*b, {"nodeb", 1, key_filled(2), 1001}).error(), ClaimRefusal::Conflict);
  // The same signed registration again, at another node: a replay.
  EXPECT_EQ(claim(*b, {"nodeb", 2, key_filled(1), 1000}).error(), ClaimRefusal::Replay);
  EXPECT_EQ(claim(*b, {"nodeb", 2, key_filled(1), 999}).error(), ClaimRefusal::Replay);
  // The same key, signed afresh, wins at the other node.
  const RegistryRecord moved{"nodeb", 3, key_filled(1), 1002};
  auto rev2 = claim(*b, moved);
  ASSERT_TRUE(rev2.has_value());
  EXPECT_EQ(**online(*a), moved);

  // The first session ends late: its release leaves the newer entry alone.
  auto late = a->run(registry_.release(*a->bucket, id, *rev, first));
  ASSERT_TRUE(late.has_value());
  EXPECT_FALSE(late->has_value());
  EXPECT_EQ(**online(*a), moved);

  // The newer one ends: offline everywhere, and its timestamp is kept.
  auto gone = b->run(registry_.release(*b->bucket, id, *rev2, moved));
  ASSERT_TRUE(gone.has_value() && gone->has_value());
  EXPECT_GT(**gone, *rev2);
  EXPECT_FALSE(online(*a)->has_value());
  EXPECT_EQ(claim(*a, {"nodea", 4, key_filled(2), 1002}).error(), ClaimRefusal::Replay);
  // Now another key may take the ID.
  EXPECT_TRUE(claim(*a, {"nodea", 5, key_filled(2), 1003}).has_value());

  // Presence asks many at once: the ID online again, one never seen.
  const std::vector<VelkId> ids{id, 222222222, id};
  EXPECT_EQ(a->run(registry_.online_all(*a->bucket, ids)), (std::vector<bool>{true, false, true}));
}

// A claim acting on a belief gives exactly the answers of one that reads first:
// the compare-and-set catches every belief the bucket has moved past.
TEST_F(ClusterRegistryTest, ClaimOnABeliefJudgesWhatTheBucketHolds) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(a->bucket && b->bucket);
  const VelkId id = 444444444;
  const std::optional<RegistryRead> nothing;
  auto believing = [&](Node& n, const RegistryRecord& r, const std::optional<RegistryRead>& belief) {
    return n.run(registry_.claim_believing(*n.bucket, id, r, belief));
  };
  const RegistryRecord held{"nodea", 1, key_filled(1), 100};
  auto rev = believing(*a, held, nothing);
  ASSERT_TRUE(rev.has_value());

  // Believing the ID free while another key holds it: refused all the same.
  EXPECT_EQ(believing(*b, {"nodeb", 1, key_filled(2), 101}, nothing).error(), ClaimRefusal::Conflict);
  // Believing it free, the same key replayed: refused.
  EXPECT_EQ(believing(*b, {"nodeb", 2, key_filled(1), 100}, nothing).error(), ClaimRefusal::Replay);
  // A stale belief (an older revision) of the same key, signed afresh: taken.
  const RegistryRecord moved{"nodeb", 3, key_filled(1), 105};
  const std::optional<RegistryRead> stale{RegistryRead{RegistryRecord{"", 0, key_filled(1), 50}, *rev - 1}};
  auto rev2 = believing(*b, moved, stale);
  ASSERT_TRUE(rev2.has_value());
  EXPECT_EQ(**a->run(registry_.online(*a->bucket, id)), moved);

  // A belief that would refuse (a newer timestamp than the bucket's) is read again.
  auto off = b->run(registry_.release(*b->bucket, id, *rev2, moved));
  ASSERT_TRUE(off.has_value() && off->has_value());
  const std::optional<RegistryRead> too_new{RegistryRead{RegistryRecord{"", 0, key_filled(1), 999}, **off}};
  EXPECT_TRUE(believing(*a, {"nodea", 4, key_filled(1), 106}, too_new).has_value());
}

TEST_F(ClusterRegistryTest, AnotherKeyTakesOverFromADeadHolder) {
  auto a = node();
  ASSERT_TRUE(a->bucket);
  const VelkId id = 123456789;
  ASSERT_TRUE(a->run(registry_.claim(*a->bucket, id, {"gone", 1, key_filled(1), 10})).has_value());
  holders_alive_ = false;  // its node stopped beating
  EXPECT_FALSE(a->run(registry_.online(*a->bucket, id))->has_value());
  EXPECT_TRUE(a->run(registry_.claim(*a->bucket, id, {"nodea", 1, key_filled(2), 11})).has_value());
}

TEST_F(ClusterRegistryTest, ADeletedOrForeignEntryHoldsNothing) {
  auto a = node();
  ASSERT_TRUE(a->bucket);
  const std::string key = "333333333";
  const Bytes foreign{'x', 'y'};
  ASSERT_TRUE(a->run(a->bucket->create(key, foreign)).has_value());
  EXPECT_TRUE(a->run(registry_.claim(*a->bucket, 333333333, {"nodea", 1, key_filled(1), 10})).has_value());
  ASSERT_TRUE(a->run(a->bucket->remove(key)).has_value());
  EXPECT_FALSE(a->run(registry_.online(*a->bucket, 333333333))->has_value());
  EXPECT_TRUE(a->run(registry_.claim(*a->bucket, 333333333, {"nodea", 2, key_filled(2), 5})).has_value());
}

TEST_F(ClusterRegistryTest, UnreachableBucketIsNotARefusal) {
  auto a = node();
  ASSERT_TRUE(a->bucket);
  nats_.stop();
  ASSERT_TRUE(TestServer::wait_until([&] { return !a->link->connected(); }, 5s));
  EXPECT_EQ(a->run(registry_.claim(*a->bucket, 111111111, {"nodea", 1, key_filled(1), 10})).error(),
            ClaimRefusal::Unavailable);
}

// Two nodes, two keys, one ID, many rounds: each round both claim at once and
// exactly one wins; the winner then leaves so the next round starts free.
TEST_F(ClusterRegistryTest, RaceForOneIdHasOneWinnerEachRound) {
  auto a = node();
  auto b = node();
  ASSERT_TRUE(a->bucket && b->bucket);
  const VelkId id = 555555555;
  constexpr int ROUNDS = 40;
  std::uint64_t timestamp = 100;
  for (int round = 0; round < ROUNDS; ++round) {
    const std::uint64_t ts = timestamp++;
    const RegistryRecord ra{"nodea", static_cast<std::uint64_t>(round), key_filled(1), ts};
    const RegistryRecord rb{"nodeb", static_cast<std::uint64_t>(round), key_filled(2), ts};
    // Both threads start their claim at once.
    auto fa = a->start(registry_.claim(*a->bucket, id, ra));
    auto fb = b->start(registry_.claim(*b->bucket, id, rb));
    const auto out_a = fa.get();
    const auto out_b = fb.get();
    ASSERT_NE(out_a.has_value(), out_b.has_value()) << "round " << round;
    const bool a_won = out_a.has_value();
    EXPECT_EQ((a_won ? out_b : out_a).error(), ClaimRefusal::Conflict) << "round " << round;
    auto held = a->run(registry_.online(*a->bucket, id));
    ASSERT_TRUE(held.has_value() && held->has_value());
    EXPECT_EQ(**held, a_won ? ra : rb);
    Node& winner = a_won ? *a : *b;
    EXPECT_TRUE(winner.run(registry_.release(*winner.bucket, id, a_won ? *out_a : *out_b, a_won ? ra : rb)));
  }
}

}  // namespace
}  // namespace zantvelk::cluster
