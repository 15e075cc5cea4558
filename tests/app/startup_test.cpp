// Start-up of the real binary: binding, the UDP fallback, the banner, the
// failure lines, and what other local users can see of its secrets.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "proto/registration_proof.hpp"
#include "tests/support/identity_files.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using test::Process;

const auto LOOPBACK = asio::ip::address_v4::loopback();

const std::string PLAIN_OPEN = " | Mode: TCP+UDP (P2P + Relay) | Key protection: OPEN (no key)";

// The port of a banner "zantvelk-server listening on " + host + ":" + port + tail,
// or nothing when the banner has another shape.
std::optional<unsigned> banner_port(const std::string& banner, const std::string& host,
                                    const std::string& tail) {
  const std::string head = "zantvelk-server listening on " + host + ":";
  if (!banner.starts_with(head) || !banner.ends_with(tail) || banner.size() <= head.size() + tail.size()) {
    return std::nullopt;
  }
  const std::string digits = banner.substr(head.size(), banner.size() - head.size() - tail.size());
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<unsigned>(std::stoul(digits));
}

class StartupTest : public ::testing::Test {
 protected:
  // Starts the server with `args` and a clean environment.
  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    auto server = std::make_unique<Process>(ZV_SERVER_BIN, args, test::clean_environment());
    EXPECT_TRUE(server->started()) << server->start_error();
    return server;
  }

  // A loopback port that is free for TCP and UDP right now.
  std::uint16_t free_port() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      tcp::acceptor probe(io_, tcp::endpoint(LOOPBACK, 0));
      const auto port = probe.local_endpoint().port();
      probe.close();
      udp::socket udp_probe(io_, udp::v4());
      boost::system::error_code ec;
      udp_probe.bind(udp::endpoint(LOOPBACK, port), ec);
      if (!ec) return port;
    }
    ADD_FAILURE() << "no free loopback port";
    return 0;
  }

  bool udp_port_taken(std::uint16_t port) {
    udp::socket probe(io_, udp::v4());
    boost::system::error_code ec;
    probe.bind(udp::endpoint(LOOPBACK, port), ec);
    return ec == boost::system::errc::address_in_use;
  }

  asio::io_context io_;
};

TEST_F(StartupTest, BannerShowsThePortReallyBound) {
  auto server = start({"--listen", "127.0.0.1:0"});
  auto banner = server->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << server->err();
  auto port = banner_port(*banner, "127.0.0.1", PLAIN_OPEN);
  ASSERT_TRUE(port) << *banner;
  EXPECT_NE(*port, 0u);
  EXPECT_EQ(server->err().find("warning"), std::string::npos) << server->err();
}

TEST_F(StartupTest, HostNameAndIpv6Listen) {
  {
    SCOPED_TRACE("localhost");
    auto server = start({"--listen", "localhost:0", "--key", "k"});
    auto banner = server->wait_for_stdout_line(10s);
    ASSERT_TRUE(banner) << server->err();
    // The resolver's first address for localhost may be either family.
    auto port = banner_port(*banner, "127.0.0.1", " | Mode: TCP+UDP (P2P + Relay) | Key protection: ENABLED");
    if (!port) port = banner_port(*banner, "[::1]", " | Mode: TCP+UDP (P2P + Relay) | Key protection: ENABLED");
    ASSERT_TRUE(port) << *banner;
    EXPECT_NE(*port, 0u);
  }
  boost::system::error_code ec;
  tcp::acceptor v6(io_);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback: " << ec.message();
  v6.close();

  SCOPED_TRACE("[::1]:0");
  auto server = start({"--listen", "[::1]:0"});
  auto banner = server->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << server->err();
  auto port = banner_port(*banner, "[::1]", PLAIN_OPEN);
  ASSERT_TRUE(port) << *banner;
  EXPECT_NE(*port, 0u);
}

TEST_F(StartupTest, TakenUdpPortOnlyWarns) {
  // Another program holds the UDP port; the TCP port of the same number is free.
  udp::socket holder(io_, udp::endpoint(LOOPBACK, 0));
  const auto port = holder.local_endpoint().port();
  {
    tcp::acceptor probe(io_);
    boost::system::error_code ec;
    probe.open(tcp::v4(), ec);
    probe.bind(tcp::endpoint(LOOPBACK, port), ec);
    if (ec) GTEST_SKIP() << "TCP port " << port << " happens to be taken";
  }
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  auto server = start({"--listen", listen});
  auto banner = server->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << server->err();
  EXPECT_EQ(*banner, "zantvelk-server listening on " + listen +
                         " | Mode: TCP only (Relay) | Key protection: OPEN (no key)");
  // The warning is written before the banner, so it is there already.
  const std::string warning = "warning: could not bind UDP " + listen + " (" + std::strerror(EADDRINUSE) +
                              "); P2P NAT discovery disabled\n";
  EXPECT_TRUE(server->err().starts_with(warning)) << server->err();
}

TEST_F(StartupTest, FailuresBeforeTheBanner) {
  tcp::acceptor holder(io_, tcp::endpoint(LOOPBACK, 0));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  test::TempDir dir;
  const std::string missing = dir.file("missing.p12");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"TCP port taken", {"--listen", taken},
       "failed to bind TCP " + taken + ": " + std::strerror(EADDRINUSE) + "\n"},
      {"no colon", {"--listen", "localhost"}, "failed to bind TCP localhost: invalid socket address\n"},
      {"port above 65535", {"--listen", "127.0.0.1:70000"},
       "failed to bind TCP 127.0.0.1:70000: invalid port value\n"},
      {"empty listen text", {"--listen", ""}, "failed to bind TCP : invalid socket address\n"},
      {"identity file missing", {"--listen", "127.0.0.1:0", "--tls-pfx", missing},
       "failed to read --tls-pfx " + missing + ": " + std::strerror(ENOENT) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = test::run_process(ZV_SERVER_BIN, c.args, test::clean_environment(), 10s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "");  // no banner
    EXPECT_EQ(result.err, c.err);
  }
}

// Every start-up failure is its one line on standard error and exit code 1,
// whichever of the operator's switches are set: the event log, the metrics
// endpoint and the signal handling start before some of them and must end
// with the process, not abort it.
TEST_F(StartupTest, EveryStartupFailureIsOneLineWhateverTheSwitches) {
  tcp::acceptor holder(io_, tcp::endpoint(LOOPBACK, 0));
  const std::string taken = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  test::TempDir dir;
  const std::string missing = dir.file("missing.p12");
  const std::string garbage = dir.file("garbage.p12");
  std::ofstream(garbage) << "not an archive";
  auto id = test::make_certificate(dir.path().string(), "server");
  ASSERT_TRUE(id);
  auto archive = test::export_pkcs12(dir.path().string(), "server", *id, "right-password");
  ASSERT_TRUE(archive);
  // A NATS that wants a token the node does not have.
  test::NatsServer::Options nats_options;
  nats_options.token = "the-right-token";
  test::NatsServer nats(nats_options);
  ASSERT_TRUE(nats.started()) << nats.start_error();
  const std::string node_addr = "ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(free_port());
  const std::string wrong_token = "ZANTVELK_CLUSTER=nats://wrong-token@127.0.0.1:" + std::to_string(nats.port());
  const std::string reachable = "ZANTVELK_CLUSTER=nats://127.0.0.1:" + std::to_string(nats.port());
  const std::string no_seed = dir.file("no-seed.creds");
  std::ofstream(no_seed) << "-----BEGIN NATS USER JWT-----\nnot.a.jwt\n------END NATS USER JWT------\n";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string line_start;  // the failure line begins so
  } cases[] = {
      {"TCP port taken", {"--listen", taken}, {}, "failed to bind TCP " + taken + ": "},
      {"metrics port taken", {"--listen", "127.0.0.1:0"}, {"ZANTVELK_METRICS=" + taken},
       "failed to bind metrics " + taken + ": "},
      {"identity file missing", {"--listen", "127.0.0.1:0", "--tls-pfx", missing}, {},
       "failed to read --tls-pfx " + missing + ": "},
      {"identity file no archive", {"--listen", "127.0.0.1:0", "--tls-pfx", garbage}, {}, ""},
      {"wrong password", {"--listen", "127.0.0.1:0", "--tls-pfx", *archive, "--tls-pass", "wrong"}, {}, ""},
      {"node address taken", {"--listen", "127.0.0.1:0"},
       {"ZANTVELK_CLUSTER=nats://127.0.0.1:1", "ZANTVELK_NODE_ADDR=" + taken},
       "failed to bind node address " + taken + ": "},
      {"cluster without node address", {"--listen", "127.0.0.1:0"}, {"ZANTVELK_CLUSTER=nats://127.0.0.1:1"},
       "ZANTVELK_NODE_ADDR is required with ZANTVELK_CLUSTER"},
      {"replicas out of range", {"--listen", "127.0.0.1:0"},
       {"ZANTVELK_CLUSTER=nats://127.0.0.1:1", node_addr, "ZANTVELK_CLUSTER_REPLICAS=6"},
       "invalid ZANTVELK_CLUSTER_REPLICAS 6: expected 1 to 5\n"},
      {"NATS refuses the node", {"--listen", "127.0.0.1:0"}, {wrong_token, node_addr},
       "ZANTVELK_CLUSTER: NATS refused the node: "},
      {"NATS CA file missing", {"--listen", "127.0.0.1:0"},
       {"ZANTVELK_CLUSTER=tls://127.0.0.1:1", node_addr, "ZANTVELK_NATS_CA=" + missing},
       "ZANTVELK_NATS_CA: cannot load " + missing + ": " + std::strerror(ENOENT) + "\n"},
      {"NATS credentials missing", {"--listen", "127.0.0.1:0"},
       {reachable, node_addr, "ZANTVELK_NATS_CREDS=" + missing},
       "ZANTVELK_NATS_CREDS: cannot use " + missing + ": " + std::strerror(ENOENT) + "\n"},
      {"NATS credentials without a seed", {"--listen", "127.0.0.1:0"},
       {reachable, node_addr, "ZANTVELK_NATS_CREDS=" + no_seed},
       "ZANTVELK_NATS_CREDS: cannot use " + no_seed + ": "},
      {"NATS client certificate missing", {"--listen", "127.0.0.1:0"},
       {"ZANTVELK_CLUSTER=tls://127.0.0.1:1", node_addr, "ZANTVELK_NATS_CERT=" + missing,
        "ZANTVELK_NATS_KEY=" + missing},
       "ZANTVELK_NATS_CERT: cannot load " + missing + ": " + std::strerror(ENOENT) + "\n"},
  };
  // Every combination of the three switches; the metrics on a port of their own.
  const std::vector<std::string> switches[] = {{"ZANTVELK_LOG=debug"}, {"ZANTVELK_METRICS=127.0.0.1:0"},
                                               {"ZANTVELK_GRACE=5"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> first_err;
    for (unsigned mask = 0; mask < 8; ++mask) {
      auto env = test::clean_environment();
      env.insert(env.end(), c.env.begin(), c.env.end());
      std::string with;
      for (unsigned s = 0; s < 3; ++s) {
        if (!(mask & (1u << s))) continue;
        const std::string& sw = switches[s][0];
        // A case that sets the metrics itself keeps its own address.
        if (sw.starts_with("ZANTVELK_METRICS=") && !c.env.empty() && c.env[0].starts_with("ZANTVELK_METRICS=")) {
          continue;
        }
        env.push_back(sw);
        with += " " + sw;
      }
      SCOPED_TRACE("with" + with);
      auto result = test::run_process(ZV_SERVER_BIN, c.args, env, 10s);
      // The node address was free when drawn; another program on a busy
      // machine may have taken it since. Such a run says nothing of this
      // case: it is made again on a node address drawn anew.
      for (int redraw = 0; redraw < 5 && result.err.starts_with("failed to bind node address ") &&
                           !c.line_start.starts_with("failed to bind node address ");
           ++redraw) {
        const std::string drawn = "ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(free_port());
        for (auto& e : env) {
          if (e.starts_with("ZANTVELK_NODE_ADDR=")) e = drawn;
        }
        result = test::run_process(ZV_SERVER_BIN, c.args, env, 10s);
      }
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.out, "");  // no banner
      EXPECT_TRUE(result.err.starts_with(c.line_start)) << result.err;
      EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
      EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
      // The same line whatever the switches.
      if (!first_err) first_err = result.err;
      EXPECT_EQ(result.err, *first_err);
    }
  }
}

TEST_F(StartupTest, TlsBanner) {
  test::TempDir dir;
  auto id = test::make_certificate(dir.path().string(), "server");
  ASSERT_TRUE(id);
  auto archive = test::export_pkcs12(dir.path().string(), "server", *id, "");
  ASSERT_TRUE(archive);

  // No password from either source: the empty one opens an archive made without.
  auto server = start({"--listen", "127.0.0.1:0", "--tls-pfx", *archive, "--key", "k"});
  auto banner = server->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << server->err();
  auto port = banner_port(*banner, "127.0.0.1", " | Mode: TCP+UDP (P2P + Relay) [TLS] | Key protection: ENABLED");
  ASSERT_TRUE(port) << *banner;
  EXPECT_NE(*port, 0u);
}

std::string read_cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The identity is read from a FIFO, so the server stops, in plain sight, right
// after both sockets are bound and before any banner: the moment to look at it.
TEST_F(StartupTest, BoundSocketsAndHiddenSecretsWhileTheIdentityLoads) {
  test::TempDir dir;
  const std::string fifo = dir.file("identity.p12");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const auto port = free_port();
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);

  auto server = start({"--key", "s3cr3t", "--listen", listen, "--tls-pass", "p4ss", "--tls-pfx", fifo});

  // A non-blocking open for writing succeeds only once the server has the FIFO open.
  int writer = -1;
  for (int i = 0; i < 500 && writer < 0; ++i) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(writer, 0) << "server never opened its identity file: " << server->err();

  const std::string cmdline = read_cmdline(server->pid());
  EXPECT_NE(cmdline.find("--tls-pass"), std::string::npos);
  EXPECT_NE(cmdline.find(listen), std::string::npos);
  EXPECT_EQ(cmdline.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(cmdline.find("p4ss"), std::string::npos);

  EXPECT_TRUE(udp_port_taken(port)) << "UDP not bound on the listener's port";
  tcp::socket client(io_);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(LOOPBACK, port), ec);
  EXPECT_FALSE(ec) << "TCP not listening: " << ec.message();

  // Not an archive: the load fails, the server ends without a banner.
  ASSERT_EQ(::write(writer, "junk", 4), 4);
  ::close(writer);
  EXPECT_EQ(server->wait_exit(10s), 1);
  EXPECT_EQ(server->out(), "");
  EXPECT_TRUE(server->err().starts_with("invalid PKCS#12 identity: ")) << server->err();
}

// The server closes each presence query first, so every one leaves a socket in
// TIME-WAIT on the listen port. A restart right after must still bind.
TEST_F(StartupTest, RestartRightAfterABusyRunBindsAtOnce) {
  const auto port = free_port();
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  {
    auto server = start({"--listen", listen});
    ASSERT_TRUE(server->wait_for_stdout_line(10s)) << server->err();
    for (int i = 0; i < 200; ++i) {
      test::RawClient client("127.0.0.1", port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send_packet(Packet{msg::PresenceQuery{{123456789}, ""}}));
      ASSERT_TRUE(client.read_packet());
      ASSERT_TRUE(client.closed_by_peer());  // the server's side ends first
    }
    server->kill();
  }
  auto restarted = start({"--listen", listen});
  auto banner = restarted->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << restarted->err();
  EXPECT_EQ(*banner, "zantvelk-server listening on " + listen + PLAIN_OPEN);
}

// A Register captured while the server ran, sent again after a restart.
TEST_F(StartupTest, RegisterCapturedBeforeARestartIsRefusedAfterIt) {
  const auto port = free_port();
  ASSERT_NE(port, 0);
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  const test::TestKey key;
  const std::uint64_t signed_at = wall_clock_seconds();
  const Packet captured{key.register_message(signed_at)};
  auto answer_to = [&](const Packet& message) -> std::string {
    test::RawClient client("127.0.0.1", port);
    client.send_packet(message);
    auto reply = client.read_packet(5s);
    if (!reply) return "nothing";
    if (std::holds_alternative<msg::RegisterAck>(*reply)) return "";
    if (auto* e = std::get_if<msg::ServerError>(&*reply)) return e->text;
    return "another message";
  };
  {
    auto server = start({"--listen", listen});
    ASSERT_TRUE(server->wait_for_stdout_line(10s)) << server->err();
    EXPECT_EQ(answer_to(captured), "");
    server->kill();
  }
  // Restarted a second or more after the capture was signed.
  ASSERT_TRUE(test::TestServer::wait_until([&] { return wall_clock_seconds() >= signed_at + 2; }, 3s));
  auto restarted = start({"--listen", listen});
  ASSERT_TRUE(restarted->wait_for_stdout_line(10s)) << restarted->err();
  EXPECT_EQ(answer_to(captured), "signed relay registration with valid timestamp required");
  EXPECT_EQ(answer_to(Packet{key.register_message(wall_clock_seconds())}), "");
}

// Address reuse does not let a second server share a live port.
TEST_F(StartupTest, SecondInstanceOnALivePortFailsToBind) {
  auto first = start({"--listen", "127.0.0.1:0"});
  auto banner = first->wait_for_stdout_line(10s);
  ASSERT_TRUE(banner) << first->err();
  auto port = banner_port(*banner, "127.0.0.1", PLAIN_OPEN);
  ASSERT_TRUE(port) << *banner;
  const std::string listen = "127.0.0.1:" + std::to_string(*port);

  auto second = test::run_process(ZV_SERVER_BIN, {"--listen", listen}, test::clean_environment(), 10s);
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "failed to bind TCP " + listen + ": " + std::strerror(EADDRINUSE) + "\n");
}

}  // namespace
}  // namespace zantvelk
