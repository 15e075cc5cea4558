// Three nodes on a NATS deployment of three clustered servers, as operators run
// it: the registry bucket kept on three of them, and the nodes one service
// again after what such a deployment does (all its servers restarted, the
// server a node talks to gone).

#include <thread>

#include <gtest/gtest.h>

#include "proto/refusals.hpp"
#include "server/cluster/cluster_node.hpp"
#include "proto/registration_proof.hpp"
#include "server/ops/metrics.hpp"
#include "tests/support/colliding_keys.hpp"
#include "tests/support/http_get.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

const std::string REGISTRY_STREAM = "$JS.API.STREAM.INFO.KV_zv_registry";

Timeouts node_timeouts() {
  Timeouts t = fast_timeouts();
  t.requester_report = 1500ms;
  t.target_answer = 1500ms;
  t.registered_idle = 60s;
  return t;
}

cluster::ClusterTimings node_timings() {
  cluster::ClusterTimings t;
  t.heartbeat = 200ms;
  t.node_dead_after = 3s;
  t.remote_send = 5s;
  t.kv_wait = 1000ms;
  t.bind_retry = 100ms;
  t.bind_retry_max = 1000ms;
  return t;
}

std::vector<VelkId> presence(TestServer& node, std::vector<VelkId> ids) {
  RawClient c(node.address(), node.port());
  c.send_packet(Packet{msg::PresenceQuery{std::move(ids), ""}});
  auto reply = read_kind<msg::PresenceReply>(c, 5s);
  return reply ? reply->velk_ids : std::vector<VelkId>{9};  // a value no test expects
}

// A Velk that registers as a real one does: a connection closed unanswered
// (the cluster could not decide in time) is followed by another, signed anew.
struct Velk {
  TestKey key;
  std::optional<RawClient> conn;
  int attempts = 0;
  VelkId id() const { return key.id(); }
};

// The answer to the last attempt: RegisterAck, a refusal's text, or "" when
// every attempt was closed unanswered.
std::string register_velk(TestServer& node, Velk& v, int attempts = 4) {
  for (int i = 0; i < attempts; ++i) {
    ++v.attempts;
    v.conn.emplace(node.address(), node.port());
    v.conn->send_packet(Packet{v.key.register_message(wall_clock_seconds() + static_cast<std::uint64_t>(v.attempts))});
    auto answer = v.conn->read_packet(15s);
    if (answer && std::holds_alternative<msg::RegisterAck>(*answer)) return "RegisterAck";
    if (answer && std::holds_alternative<msg::ServerError>(*answer)) return std::get<msg::ServerError>(*answer).text;
  }
  return "";
}

double metric(const char* name) { return test::sample_value(metrics::render(), name).value_or(-1); }

class NatsFailover : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    metrics::set_serving(true);  // as start-up says once it accepts
  }
  void TearDown() override { metrics::set_serving(false); }

  // The nodes, each given every server's URL (in another order, so that they
  // spread over the servers).
  void start_nodes(std::optional<int> replicas = {}) {
    for (std::size_t i = 0; i < 3; ++i) {
      TestServer::Options o;
      o.timeouts = node_timeouts();
      cluster::ClusterSettings s;
      auto urls = nats_.url_list();
      std::rotate(urls.begin(), urls.begin() + static_cast<std::ptrdiff_t>(i), urls.end());
      s.nats_urls = urls;
      s.node_addr = "127.0.0.1:0";
      s.node_ip = boost::asio::ip::make_address("127.0.0.1");
      s.replicas = replicas;
      s.timings = node_timings();
      o.cluster = s;
      o.node_name = "node" + std::to_string(i + 1);
      nodes_.push_back(std::make_unique<TestServer>(o));
      ASSERT_NE(nodes_.back()->cluster(), nullptr);
    }
    // A JetStream cluster elects its leaders after its servers start.
    ASSERT_TRUE(all_linked(30s));
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->nodes_heard() == 2; }, 10s));
  }

  bool all_linked(std::chrono::milliseconds limit) {
    for (auto& n : nodes_) {
      if (!TestServer::wait_until([&] { return n->cluster()->linked(); }, limit)) return false;
    }
    return true;
  }

  std::string stream_info() { return nats_request(nats_.urls(), REGISTRY_STREAM).value_or(""); }
  // A leader, and every replica current: what a rolling restart waits for
  // before it takes down the next server.
  bool stream_healthy() {
    const auto info = stream_info();
    return !json_field(info, "leader").empty() && info.find("\"current\":false") == std::string::npos &&
           info.find("\"offline\":true") == std::string::npos;
  }

  TestServer& node(std::size_t i) { return *nodes_[i]; }

  NatsCluster nats_{3};
  std::vector<std::unique_ptr<TestServer>> nodes_;
};

TEST_F(NatsFailover, BucketIsMadeWithThreeReplicas) {
  start_nodes();
  const auto info = stream_info();
  EXPECT_EQ(json_field(info, "num_replicas"), "3") << info;
  EXPECT_FALSE(json_field(info, "leader").empty()) << info;
}

TEST_F(NatsFailover, ExistingBucketWithOneReplicaIsGivenThree) {
  // Made as an older node made it, before the nodes start.
  const std::string create = "$JS.API.STREAM.CREATE.KV_zv_registry";
  // The JetStream API takes the stream's configuration as the request body.
  const std::string config =
      R"({"name":"KV_zv_registry","subjects":["$KV.zv_registry.>"],"max_msgs_per_subject":1,)"
      R"("discard":"new","allow_rollup_hdrs":true,"deny_delete":true,"allow_direct":true,)"
      R"("storage":"file","num_replicas":1})";
  ASSERT_TRUE(TestServer::wait_until(
      [&] {
        auto r = nats_request(nats_.urls(), create, 2s, config);
        return r && json_field(*r, "num_replicas") == "1";
      },
      30s));
  start_nodes();
  EXPECT_TRUE(TestServer::wait_until([&] { return json_field(stream_info(), "num_replicas") == "3"; }, 10s))
      << stream_info();
}

TEST_F(NatsFailover, ReplicasSettingIsTaken) {
  start_nodes(2);
  const auto info = stream_info();
  EXPECT_EQ(json_field(info, "num_replicas"), "2") << info;
}

// Every server killed and started again: once the servers have elected the
// registry stream's leader (their own time, which a loaded machine stretches),
// the nodes bind the bucket again and are one service within 20 s.
TEST_F(NatsFailover, AllServersRestartedAndTheNodesAreOneServiceAgain) {
  start_nodes();
  OnlineVelk a(node(0));
  OnlineVelk b(node(1));
  ASSERT_TRUE(a.registered && b.registered);
  ASSERT_TRUE(TestServer::wait_until([&] { return presence(node(2), {a.id(), b.id()}).size() == 2; }, 5s));
  ASSERT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 1; }, 5s));

  nats_.stop_all();
  for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return !n->cluster()->linked(); }, 10s));
  EXPECT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 0; }, 5s));
  EXPECT_FALSE(metrics::ready());

  ASSERT_TRUE(nats_.start_all());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(TestServer::wait_until([&] { return !json_field(stream_info(), "leader").empty(); }, 60s))
      << stream_info();
  const auto elected = std::chrono::steady_clock::now();
  EXPECT_TRUE(all_linked(20s));
  EXPECT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_linked") == 1; }, 5s));
  EXPECT_TRUE(metrics::ready());
  std::printf("all servers restarted: the stream's leader elected after %.1f s, every node bound again after %.1f s\n",
              std::chrono::duration<double>(elected - back).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  // The registrations made before are seen everywhere, and new ones too.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return presence(node(2), {a.id(), b.id()}) == std::vector<VelkId>{a.id(), b.id()}; }, 20s));
  Velk c;
  ASSERT_EQ(register_velk(node(2), c), "RegisterAck");
  EXPECT_TRUE(TestServer::wait_until([&] { return presence(node(0), {c.id()}) == std::vector<VelkId>{c.id()}; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - elected, 20s);

  RawClient requester(node(2).address(), node(2).port());
  requester.send_packet(Packet{msg::ConnectRequest{a.id(), ""}});
  EXPECT_TRUE(read_kind<msg::ConnectAccepted>(requester, 5s));
  EXPECT_TRUE(read_kind<msg::IncomingConnection>(a.conn, 5s));
}

// The server that leads the registry's stream is killed while registrations
// arrive on every node, one of them another key for an ID a live Velk holds.
// Those that came while the stream had no leader wait for the new one (or are
// closed unanswered and made again): every acknowledged registration is in
// the bucket, seen from every node, and the other key is never acknowledged.
TEST_F(NatsFailover, StreamLeaderKilledWhileRegistrationsArrive) {
  start_nodes();
  const TestKey holder_key(SEED_A);
  const TestKey intruder_key(SEED_B);
  RawClient holder(node(0).address(), node(0).port());
  holder.send_packet(Packet{holder_key.register_message()});
  auto held = holder.read_packet(5s);
  ASSERT_TRUE(held && std::holds_alternative<msg::RegisterAck>(*held));

  const auto leader = json_field(stream_info(), "leader");
  const auto at = nats_.index_of(leader);
  ASSERT_LT(at, nats_.size()) << stream_info();
  const auto failures = [] {
    double sum = 0;
    for (const char* op : {"get", "create", "update", "delete"}) {
      sum += metric((std::string("zantvelk_cluster_kv_failures_total{op=\"") + op + "\"}").c_str());
    }
    return sum;
  };
  const double failures_before = failures();
  const auto losses = [] { return metric("zantvelk_cluster_link_losses_total"); };
  const double losses_before = losses();
  nats_.server(at).stop();
  const auto killed = std::chrono::steady_clock::now();

  constexpr int VELKS = 24;
  std::vector<Velk> velks(VELKS);
  std::vector<std::string> answers(VELKS);
  std::string intruder_answer = "none";
  int intruder_attempts = 0;
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < VELKS; ++i) {
      threads.emplace_back([&, i] {
        answers[static_cast<std::size_t>(i)] = register_velk(node(static_cast<std::size_t>(i) % 3), velks[static_cast<std::size_t>(i)]);
      });
    }
    threads.emplace_back([&] {
      // Like a Velk: closed unanswered, it tries again, signed anew.
      for (int attempt = 1; attempt <= 4 && intruder_answer == "none"; ++attempt) {
        ++intruder_attempts;
        RawClient c(node(1).address(), node(1).port());
        c.send_packet(Packet{intruder_key.register_message(wall_clock_seconds() + static_cast<std::uint64_t>(attempt))});
        auto answer = c.read_packet(15s);
        if (answer && std::holds_alternative<msg::RegisterAck>(*answer)) intruder_answer = "RegisterAck";
        if (answer && std::holds_alternative<msg::ServerError>(*answer)) {
          intruder_answer = std::get<msg::ServerError>(*answer).text;
        }
      }
    });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(intruder_answer, refusal::ID_HELD_BY_OTHER_KEY) << intruder_attempts << " attempts";
  std::vector<VelkId> acked;
  int retried = 0;
  for (int i = 0; i < VELKS; ++i) {
    EXPECT_EQ(answers[static_cast<std::size_t>(i)], "RegisterAck") << "Velk " << i;
    if (answers[static_cast<std::size_t>(i)] == "RegisterAck") acked.push_back(velks[static_cast<std::size_t>(i)].id());
    if (velks[static_cast<std::size_t>(i)].attempts > 1) ++retried;
  }
  // Each seen from every node within a few seconds of the last answer.
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(TestServer::wait_until([&] { return presence(node(n), acked) == acked; }, 5s)) << "node " << n;
  }
  EXPECT_EQ(presence(node(2), {SHARED_ID}), std::vector<VelkId>{SHARED_ID});
  std::printf("leader %s killed: %zu registrations acknowledged in %.1f s, %d made again\n", leader.c_str(),
              acked.size(), std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count(), retried);
  // The bucket's silence was counted: as a lost link by each node that talked
  // to the killed server (the client picks its server at random: all three may
  // have), as calls that got no answer by a node that stayed linked through the
  // election. Fewer than three losses: one node at least stayed linked.
  const double lost = losses() - losses_before;
  EXPECT_GT(lost + failures() - failures_before, 0);
  if (lost < 3) {
    EXPECT_GT(failures(), failures_before) << lost << " links lost";
  }
  // No registration waits any more.
  EXPECT_TRUE(TestServer::wait_until([&] { return metric("zantvelk_cluster_claims_waiting") == 0; }, 5s));
  // The holder's session was never disturbed.
  holder.send_packet(Packet{msg::KeepAlive{}});
  EXPECT_TRUE(holder.connected());
  EXPECT_FALSE(holder.closed_by_peer(200ms));
}

// The server each node talks to first goes, one after the other: the link
// moves to another server and the node stays one of the service.
TEST_F(NatsFailover, ServersGoOneAtATime) {
  start_nodes();
  OnlineVelk a(node(0));
  ASSERT_TRUE(a.registered);
  for (std::size_t i = 0; i < nats_.size(); ++i) {
    SCOPED_TRACE("server " + std::to_string(i) + " down");
    nats_.server(i).stop();
    Velk b;
    ASSERT_EQ(register_velk(node((i + 1) % 3), b), "RegisterAck");
    EXPECT_TRUE(TestServer::wait_until(
        [&] { return presence(node((i + 2) % 3), {a.id(), b.id()}) == std::vector<VelkId>{a.id(), b.id()}; }, 15s))
        << presence(node((i + 2) % 3), {a.id(), b.id()}).size() << " " << presence(node((i + 2) % 3), {a.id()}).size()
        << " " << presence(node((i + 2) % 3), {b.id()}).size() << stream_info();
    ASSERT_TRUE(nats_.server(i).start());
    EXPECT_TRUE(all_linked(20s));
    ASSERT_TRUE(TestServer::wait_until([&] { return stream_healthy(); }, 30s)) << stream_info();
  }
}

// Node 1 talks only to server 0, the others only to servers 1 and 2 (the
// servers tell no client of the others), so that stopping server 0 cuts
// node 1 off while the cluster goes on.
class NatsCut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    const std::vector<std::vector<std::string>> urls{
        {nats_.server(0).url()},
        {nats_.server(1).url(), nats_.server(2).url()},
        {nats_.server(2).url(), nats_.server(1).url()}};
    for (std::size_t i = 0; i < 3; ++i) {
      TestServer::Options o;
      o.timeouts = node_timeouts();
      cluster::ClusterSettings s;
      s.nats_urls = urls[i];
      s.node_addr = "127.0.0.1:0";
      s.node_ip = boost::asio::ip::make_address("127.0.0.1");
      s.timings = node_timings();
      s.timings.claim_wait = 1500ms;  // a cut node decides alone this soon
      s.replicas = 3;
      o.cluster = s;
      nodes_.push_back(std::make_unique<TestServer>(o));
      ASSERT_NE(nodes_.back()->cluster(), nullptr);
    }
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->linked(); }, 30s));
    for (auto& n : nodes_) ASSERT_TRUE(TestServer::wait_until([&] { return n->cluster()->nodes_heard() == 2; }, 10s));
  }
  TestServer& node(std::size_t i) { return *nodes_[i]; }

  NatsCluster nats_{3, true};
  std::vector<std::unique_ptr<TestServer>> nodes_;
};

// Node 1 is cut off while its Velk holds an ID; another key takes the ID on
// node 2 once node 1 counts as dead; when node 1 is linked again, its session
// for the ID ends: no ID has two acknowledged holders after the heal.
TEST_F(NatsCut, StaleSessionEndsAfterTheHeal) {
  const TestKey key_a(SEED_A);
  const TestKey key_b(SEED_B);
  RawClient held(node(0).address(), node(0).port());
  held.send_packet(Packet{key_a.register_message()});
  auto ack = held.read_packet(5s);
  ASSERT_TRUE(ack && std::holds_alternative<msg::RegisterAck>(*ack));
  ASSERT_TRUE(TestServer::wait_until([&] { return presence(node(2), {SHARED_ID}).size() == 1; }, 5s));

  nats_.server(0).stop();
  ASSERT_TRUE(TestServer::wait_until([&] { return !node(0).cluster()->linked(); }, 10s));
  // Cut off, node 1 still serves its Velk.
  EXPECT_EQ(presence(node(0), {SHARED_ID}), std::vector<VelkId>{SHARED_ID});

  // The other key, refused while node 1 may be alive, taken once it is dead.
  std::optional<RawClient> taker;
  std::string answer;
  for (int attempt = 1; attempt <= 20 && answer != "RegisterAck"; ++attempt) {
    taker.emplace(node(1).address(), node(1).port());
    taker->send_packet(Packet{key_b.register_message(wall_clock_seconds() + static_cast<std::uint64_t>(attempt))});
    auto got = taker->read_packet(10s);
    answer = got && std::holds_alternative<msg::RegisterAck>(*got) ? "RegisterAck"
             : got && std::holds_alternative<msg::ServerError>(*got) ? std::get<msg::ServerError>(*got).text
                                                                     : "";
    if (answer != "RegisterAck") std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(answer, "RegisterAck");

  ASSERT_TRUE(nats_.server(0).start());
  EXPECT_TRUE(TestServer::wait_until([&] { return node(0).cluster()->linked(); }, 20s));
  // The stale session is ended by its node; the ID is the other key's everywhere.
  EXPECT_TRUE(held.closed_by_peer(20s));
  for (std::size_t n = 0; n < 3; ++n) {
    EXPECT_TRUE(TestServer::wait_until([&] { return presence(node(n), {SHARED_ID}).size() == 1; }, 5s)) << n;
  }
  RawClient requester(node(0).address(), node(0).port());
  requester.send_packet(Packet{msg::ConnectRequest{SHARED_ID, ""}});
  EXPECT_TRUE(read_kind<msg::ConnectAccepted>(requester, 5s));
  EXPECT_TRUE(read_kind<msg::IncomingConnection>(*taker, 5s));
}

}  // namespace
}  // namespace zantvelk::test
