// The built server joining a NATS that wants proof: a token in the URL, a
// server certificate signed by a private CA. A refusal at start-up ends the
// process with exit 1 and one line that names the setting and the reason,
// before the banner; with the right settings the node links and is ready.

#include <thread>

#include <gtest/gtest.h>

#include "server/cluster/cluster_node.hpp"

#include "tests/support/http_get.hpp"
#include "tests/support/identity_files.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/node_process.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

using boost::asio::ip::tcp;

NodeEnvironment node_env(const std::string& urls, std::vector<std::string> more = {}) {
  return [urls, more](const NodePorts& ports) {
    auto env = clean_environment();
    env.push_back("ZANTVELK_CLUSTER=" + urls);
    env.push_back("ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(ports.node));
    env.insert(env.end(), more.begin(), more.end());
    return env;
  };
}

// Start-up refused: exit 1, nothing on standard output, and the one line.
void expect_refused(const NodeEnvironment& env, const std::string& line_start) {
  auto r = run_node(env, 20s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind(line_start, 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  std::printf("refused: %s", r.err.c_str());
}

// Started: the banner, then /readyz 200 once the node has bound the bucket.
void expect_ready(const NodeEnvironment& node) {
  auto started = start_node([&](const NodePorts& ports) {
    auto env = node(ports);
    env.push_back("ZANTVELK_METRICS=127.0.0.1:" + std::to_string(ports.metrics));
    return env;
  });
  ASSERT_TRUE(started.process->started()) << started.process->start_error();
  ASSERT_TRUE(started.banner) << started.process->err();
  const tcp::endpoint at(boost::asio::ip::address_v4::loopback(), started.ports.metrics);
  const bool ready = [&] {
    for (int i = 0; i < 200; ++i) {
      auto reply = http_get(at, "/readyz");
      if (reply && reply->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }();
  EXPECT_TRUE(ready) << started.process->err();
  auto metrics = http_get(at, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sample_value(metrics->body, "zantvelk_cluster_linked"), 1);
}

TEST(NatsSecurity, TokenInTheUrl) {
  NatsServer::Options o;
  o.token = "s3cret-token";
  NatsServer nats(o);
  ASSERT_TRUE(nats.started()) << nats.start_error();
  const std::string at = "127.0.0.1:" + std::to_string(nats.port());
  expect_refused(node_env("nats://wrongtoken@" + at), "ZANTVELK_CLUSTER: NATS refused the node: ");
  expect_refused(node_env("nats://" + at), "ZANTVELK_CLUSTER: NATS refused the node: ");
  expect_ready(node_env("nats://s3cret-token@" + at));
}

TEST(NatsSecurity, TlsWithAPrivateCa) {
  TempDir dir;
  auto ca = make_certificate(dir.path().string(), "nats-ca");
  ASSERT_TRUE(ca);
  auto cert = make_certificate(dir.path().string(), "nats-server", &*ca, "IP:127.0.0.1");
  ASSERT_TRUE(cert);
  NatsServer::Options o;
  o.tls_cert = cert->cert_pem;
  o.tls_key = cert->key_pem;
  NatsServer nats(o);
  ASSERT_TRUE(nats.started()) << nats.start_error();
  ASSERT_EQ(nats.url().rfind("tls://", 0), 0u);

  // The system's CAs do not know ours.
  expect_refused(node_env(nats.url()), "ZANTVELK_CLUSTER: TLS with NATS failed: ");
  expect_refused(node_env(nats.url(), {"ZANTVELK_NATS_CA=" + dir.file("missing.pem")}),
                 "ZANTVELK_NATS_CA: cannot load ");
  expect_ready(node_env(nats.url(), {"ZANTVELK_NATS_CA=" + ca->cert_pem}));
}

// A running node whose NATS server starts refusing it (the token changed):
// the client gives that connection up, and the node tries again with
// back-off until the server takes it once more.
TEST(NatsSecurity, RefusedLaterIsTriedAgain) {
  NatsServer::Options o;
  o.token = "first-token";
  NatsServer nats(o);
  ASSERT_TRUE(nats.started()) << nats.start_error();
  TestServer::Options so;
  cluster::ClusterSettings s;
  s.nats_urls = {"nats://first-token@127.0.0.1:" + std::to_string(nats.port())};
  s.node_addr = "127.0.0.1:0";
  s.node_ip = boost::asio::ip::make_address("127.0.0.1");
  s.timings.bind_retry = 100ms;
  so.cluster = s;
  TestServer node(so);
  ASSERT_NE(node.cluster(), nullptr);
  ASSERT_TRUE(TestServer::wait_until([&] { return node.cluster()->linked(); }, 10s));

  nats.stop();
  nats.set_token("second-token");
  ASSERT_TRUE(nats.start());
  ASSERT_TRUE(TestServer::wait_until([&] { return !node.cluster()->linked(); }, 10s));
  // Refused for a while: long enough for the client to give the connection up.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(node.cluster()->linked());

  nats.stop();
  nats.set_token("first-token");
  ASSERT_TRUE(nats.start());
  EXPECT_TRUE(TestServer::wait_until([&] { return node.cluster()->linked(); }, 40s));
  // And it serves: a registration goes into the bucket.
  OnlineVelk v(node);
  EXPECT_TRUE(v.registered);
}

}  // namespace
}  // namespace zantvelk::test
