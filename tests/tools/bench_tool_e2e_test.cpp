// The load generator against the real server binary over loopback, where its
// own options decide the outcome: TLS (--tls, --ca) in every scenario that talks
// to the server, and the errors that say which of the two sides lacks it.

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/server_process.hpp"

#ifndef ZV_BENCH_BIN
#define ZV_BENCH_BIN ""
#endif

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using test::ServerProcess;
using test::TempDir;

const std::string BENCH = ZV_BENCH_BIN;

test::ProcessResult bench(std::vector<std::string> args) {
  // Every run is small; --max-time bounds the measured phase besides.
  args.insert(args.end(), {"--threads", "2", "--max-time", "30"});
  return test::run_process(BENCH, args, test::clean_environment(), 90s);
}

class BenchToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (BENCH.empty()) GTEST_SKIP() << "zantvelk-bench is not part of this build";
    auto ca = test::make_certificate(dir_.path().string(), "zantvelk test CA");
    ASSERT_TRUE(ca);
    auto leaf = test::make_certificate(dir_.path().string(), "localhost", &*ca);
    ASSERT_TRUE(leaf);
    auto pfx = test::export_pkcs12(dir_.path().string(), "server", *leaf, "pw");
    ASSERT_TRUE(pfx);
    ca_file_ = ca->cert_pem;
    tls_server_args_ = {"--tls-pfx", *pfx, "--tls-pass", "pw"};
  }

  TempDir dir_;
  std::string ca_file_;
  std::vector<std::string> tls_server_args_;
};

TEST_F(BenchToolTest, EveryScenarioThatTalksToTheServerSpeaksTls) {
  // The UDP twin of a free TCP port can be taken; then the server runs TCP only.
  std::unique_ptr<ServerProcess> server;
  for (int attempt = 0; attempt < 5 && !(server && server->udp()); ++attempt) {
    server = std::make_unique<ServerProcess>(tls_server_args_);
  }
  ASSERT_TRUE(server->ok() && server->udp()) << server->banner();
  // By the name the certificate carries, checked against the CA.
  const std::vector<std::string> reach = {"--server", server->address("localhost"), "--ca", ca_file_};
  struct Case {
    std::vector<std::string> args;
    std::string figure;  // "NAME VALUE UNIT" that the run must print
  };
  const std::vector<Case> cases = {
      {{"register", "--count", "20"}, "register.count 20.0 velks"},
      {{"query", "--count", "20"}, "query.count 20.0 ops"},
      {{"broker", "--count", "20"}, "broker.count 20.0 ops"},
      {{"relay", "--pairs", "2", "--bytes", "262144"}, "relay.pairs 2.0 pairs"},
      {{"udp", "--count", "200"}, "udp.count "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto args = c.args;
    args.insert(args.end(), reach.begin(), reach.end());
    auto r = bench(args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.figure), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".errors 0.0 count") == std::string::npos, c.args[0] == "udp") << r.out;
    EXPECT_EQ(r.out.find(".errors 1"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("first error"), std::string::npos) << r.err;
  }
}

TEST_F(BenchToolTest, EachSideSaysWhatTheOtherLacks) {
  ServerProcess tls_server(tls_server_args_);
  ASSERT_TRUE(tls_server.ok()) << tls_server.banner();
  ServerProcess plain_server;
  ASSERT_TRUE(plain_server.ok()) << plain_server.banner();

  // Plain against TLS: the hint names the option, which then works.
  auto plain = bench({"register", "--count", "3", "--server", tls_server.address()});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_NE(plain.err.find("register: first error: server closed the connection while awaiting RegisterAck (a TLS "
                           "server? try --tls)\n"),
            std::string::npos)
      << plain.err;
  auto with_tls = bench({"register", "--count", "3", "--server", tls_server.address("localhost"), "--tls", "--ca",
                         ca_file_});
  EXPECT_EQ(with_tls.exit_code, 0) << with_tls.err;

  // TLS against plain: a first handshake, before any load, says to leave it out.
  auto tls = bench({"query", "--count", "3", "--server", plain_server.address(), "--ca", ca_file_});
  EXPECT_EQ(tls.exit_code, 1);
  EXPECT_EQ(tls.err, "zantvelk-bench: TLS handshake with server " + plain_server.address() +
                         " failed: the server does not speak TLS: it answers without it (leave out --tls)\n");
  EXPECT_EQ(tls.out, "");

  // Checked against the system's store, the test CA is unknown.
  auto untrusted = bench({"register", "--count", "1", "--server", tls_server.address("localhost"), "--tls"});
  EXPECT_EQ(untrusted.exit_code, 1);
  EXPECT_TRUE(std::regex_match(untrusted.err, std::regex("zantvelk-bench: TLS handshake with server "
                                                         "localhost:[0-9]+ failed: certificate verify failed.*\n")))
      << untrusted.err;
  EXPECT_EQ(untrusted.out, "");
}

TEST_F(BenchToolTest, TlsOptionsWhereTheyCannotApplyAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"direct", "--tls"}, 2, "zantvelk-bench: --tls: the direct baseline does not use the server\n"},
      {{"connect", "--ca", ca_file_}, 2, "zantvelk-bench: --tls: the connect baseline does not use the server\n"},
      {{"udp", "--tls", "--forwarder", "127.0.0.1:9", "--token", std::string(32, '0')},
       2,
       "zantvelk-bench: --tls: udp with --forwarder does not use the server's TCP side\n"},
      {{"query", "--ca", dir_.file("missing.pem")}, 1, "zantvelk-bench: cannot load CA file " + dir_.file("missing.pem")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = test::run_process(BENCH, c.args, test::clean_environment(), 30s);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace zantvelk
