// The registry bucket holds the online population, not every ID ever seen: an
// entry nobody writes again leaves after the bucket's age limit, while each
// node writes its online Velks' entries again in time (an entry of a node that
// died goes the same way, nobody writing it). Two nodes with the limit shrunk
// to seconds, and a link of the test's own that reads the bucket. The nodes'
// clock is the test's: each rewrite is seen at exactly its period.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "server/cluster/cluster_node.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

namespace asio = boost::asio;

constexpr auto MAX_AGE = 4s;
constexpr auto REFRESH = 400ms;

cluster::ClusterSettings node_settings(const NatsServer& nats) {
  cluster::ClusterSettings s;
  s.nats_urls = {nats.url()};
  s.node_addr = "127.0.0.1:0";
  s.node_ip = asio::ip::make_address("127.0.0.1");
  s.timings.heartbeat = 200ms;
  s.timings.node_dead_after = 3s;
  s.timings.registry_max_age = MAX_AGE;
  s.timings.registry_refresh = REFRESH;
  return s;
}

class RegistryExpiry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    for (int i = 0; i < 2; ++i) {
      TestServer::Options o;
      o.timeouts = fast_timeouts();
      o.timeouts.registered_idle = 24h;  // the test moves the clock by minutes
      o.cluster = node_settings(nats_);
      o.node_name = "node" + std::to_string(i + 1);
      nodes_.push_back(std::make_unique<TestServer>(o));
      ASSERT_NE(nodes_.back()->cluster(), nullptr);
    }
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->linked(); }, 10s));
    thread_ = std::thread([this] { io_.run(); });
    cluster::NatsLink::Options o;
    o.urls = {nats_.url()};
    auto link = cluster::NatsLink::open(std::move(o));
    ASSERT_TRUE(link.has_value());
    link_ = std::move(*link);
    ASSERT_TRUE(TestServer::wait_until([&] { return link_->connected(); }, 5s));
    // The nodes made the bucket; binding it again keeps it as it is.
    auto bucket = link_->bucket(std::string(cluster::REGISTRY_BUCKET), false, MAX_AGE);
    ASSERT_TRUE(bucket.has_value()) << (bucket ? "" : bucket.error());
    bucket_ = std::move(*bucket);
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Whether the bucket holds an entry for `id` (online or offline).
  bool in_bucket(VelkId id) { return revision_of(id) != 0; }

  // The revision of the entry for `id`, or 0 when there is none.
  std::uint64_t revision_of(VelkId id) {
    const std::string key = std::to_string(id);
    auto entry = asio::co_spawn(io_, bucket_->get(key), asio::use_future).get();
    return entry.has_value() && !entry->deleted ? entry->revision : 0;
  }

  void settle() {
    for (auto& n : nodes_) n->settle();
  }

  bool online_at(TestServer& node, VelkId id) {
    RawClient c(node.address(), node.port());
    c.send_packet(Packet{msg::PresenceQuery{{id}, ""}});
    auto reply = read_kind<msg::PresenceReply>(c, 5s);
    return reply && reply->velk_ids == std::vector<VelkId>{id};
  }

  NatsServer nats_;
  ManualClock clock_;  // before the nodes, whose timers read it
  std::vector<std::unique_ptr<TestServer>> nodes_;
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::unique_ptr<cluster::NatsLink> link_;
  std::unique_ptr<cluster::KvBucket> bucket_;
};

TEST_F(RegistryExpiry, OnlineEntriesStayAndOfflineOnesLeave) {
  OnlineVelk velk(*nodes_[0]);
  ASSERT_TRUE(velk.registered);
  auto written = revision_of(velk.id());
  ASSERT_NE(written, 0u);

  // The node writes the entry again at exactly each period of its refresh: a
  // moment before, the bucket still holds the last write; at the period, a new one.
  const auto refresh_started = std::chrono::steady_clock::now();
  settle();
  clock_.advance(REFRESH - 1ms);
  // The clock stands still a moment short of the period: no write can come
  // later, so a short look is enough to see none came.
  EXPECT_FALSE(TestServer::wait_until([&] { return revision_of(velk.id()) != written; }, 100ms));
  clock_.advance(1ms);
  ASSERT_TRUE(TestServer::wait_until([&] { return revision_of(velk.id()) > written; }, 5s));

  // Written again period after period, the entry outlives the bucket's age
  // limit (on NATS's own clock) and the Velk stays visible elsewhere.
  // The clock moves in quarters of a period until the next write is seen: the
  // node arms its next period only once the last write has come back, which
  // may be after the test saw it in the bucket.
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() - refresh_started < MAX_AGE + 1s; ++i) {
    written = revision_of(velk.id());
    ASSERT_NE(written, 0u) << "the entry left the bucket";
    const auto rewritten = [&] { return revision_of(velk.id()) > written; };
    for (int step = 0; step < 100 && !rewritten(); ++step) {
      clock_.advance(REFRESH / 4);
      TestServer::wait_until(rewritten, 50ms);
    }
    ASSERT_TRUE(rewritten()) << i;
    ASSERT_TRUE(online_at(*nodes_[1], velk.id()));
  }
  ASSERT_GE(std::chrono::steady_clock::now() - refresh_started, MAX_AGE + 1s);

  // Gone offline: its entry (kept offline for the replay rule) leaves after the limit.
  velk.conn.close();
  ASSERT_TRUE(TestServer::wait_until([&] { return !online_at(*nodes_[1], velk.id()); }, 5s));
  EXPECT_TRUE(TestServer::wait_until([&] { return !in_bucket(velk.id()); }, MAX_AGE + 5s));
}

}  // namespace
}  // namespace zantvelk::test
