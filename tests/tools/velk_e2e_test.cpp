// The companion client against the real server binary over loopback: keys,
// registration, brokering with the fallback relay (plain and TLS), forwarding to
// a local service, presence, wake-on-LAN, UDP discovery, and the exit code and
// message of every way it can fail.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef ZV_VELK_BIN
#define ZV_VELK_BIN ""
#endif

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessResult;
using test::TempDir;

const std::string VELK = ZV_VELK_BIN;

// Exit codes of zantvelk-velk (its --help lists them).
constexpr int EXIT_FAILURE_CODE = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_UNREACHABLE = 3;
constexpr int EXIT_TIMED_OUT = 4;
constexpr int EXIT_TLS = 5;
constexpr int EXIT_KEY_FILE = 6;
constexpr int EXIT_NOT_ALL_ONLINE = 7;
constexpr int EXIT_HELPER_OFFLINE = 8;
constexpr int EXIT_INVALID_RELAY_KEY = 11;
constexpr int EXIT_TARGET_OFFLINE = 15;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(20240611);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A port on 127.0.0.1 that nothing listens on (bound, then released).
std::uint16_t unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// The real server on 127.0.0.1 with a port of its own choosing, read from its banner.
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<Process>(ZV_SERVER_BIN, args, test::clean_environment());
    auto banner = process_->wait_for_stdout_line(10s);
    if (!banner) return;
    banner_ = *banner;
    static const std::regex SHAPE(R"(^zantvelk-server listening on 127\.0\.0\.1:(\d+) \| .*)");
    std::smatch m;
    if (std::regex_match(banner_, m, SHAPE)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  bool ok() const { return port_ != 0; }
  const std::string& banner() const { return banner_; }
  bool udp() const { return banner_.find("TCP+UDP") != std::string::npos; }
  std::string address(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  void kill() { process_->kill(); }

 private:
  std::unique_ptr<Process> process_;
  std::string banner_;
  std::uint16_t port_ = 0;
};

// A TCP service on 127.0.0.1 that sends back what it reads and ends its sending
// side once the client has ended its own. Also counts the connections it served.
class EchoService {
 public:
  EchoService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int served() const { return served_.load(); }

 private:
  void serve() {
    // One connection at a time is all these tests need; every wait is bounded.
    auto end = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      echo(c);
      ::close(c);
      served_.fetch_add(1);
    }
  }
  void echo(int c) {
    char buf[16384];
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

ProcessResult velk(const std::vector<std::string>& args, std::vector<std::string> env = test::clean_environment(),
                   std::chrono::milliseconds timeout = 30s) {
  return test::run_process(VELK, args, env, timeout);
}

// zantvelk-velk with stdin from the file `in` and stdout into the file `out`.
ProcessResult velk_with_files(const std::string& in, const std::string& out, const std::vector<std::string>& args,
                              std::vector<std::string> env = test::clean_environment()) {
  std::vector<std::string> sh = {"-c", "in=$1; out=$2; shift 2; exec \"$@\" <\"$in\" >\"$out\"", "sh", in, out, VELK};
  sh.insert(sh.end(), args.begin(), args.end());
  return test::run_process("/bin/sh", sh, env, 60s);
}

// The same with pipes on both sides, as ssh runs a proxy command; the exit status
// is zantvelk-velk's.
ProcessResult velk_with_pipes(const std::string& in, const std::string& out, const std::vector<std::string>& args) {
  std::vector<std::string> sh = {
      "-c", "in=$1; out=$2; shift 2; set -o pipefail; cat \"$in\" | \"$@\" | cat >\"$out\"", "bash", in, out, VELK};
  sh.insert(sh.end(), args.begin(), args.end());
  return test::run_process("/bin/bash", sh, test::clean_environment(), 60s);
}

std::string keygen(const TempDir& dir, const std::string& name) {
  auto r = velk({"keygen", "--out", dir.file(name)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

// The first stdout line of `p` that starts with `prefix`, skipping others.
std::optional<std::string> line_starting(Process& p, const std::string& prefix, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto line = p.wait_for_stdout_line(left);
    if (!line) return std::nullopt;
    if (line->rfind(prefix, 0) == 0) return line;
  }
  return std::nullopt;
}

// `online` for a fresh key, once it has printed its registration.
struct OnlineVelk {
  std::string id;
  std::unique_ptr<Process> process;
};

OnlineVelk go_online(const TempDir& dir, const std::string& name, std::vector<std::string> args,
                     std::vector<std::string> env = test::clean_environment()) {
  OnlineVelk v;
  v.id = keygen(dir, name);
  std::vector<std::string> all = {"online", "--key", dir.file(name)};
  all.insert(all.end(), args.begin(), args.end());
  v.process = std::make_unique<Process>(VELK, all, env);
  auto line = line_starting(*v.process, "registered ");
  EXPECT_TRUE(line.has_value()) << v.process->err();
  if (line) {
    EXPECT_EQ(line->rfind("registered " + v.id + " with ", 0), 0u) << *line;
  }
  return v;
}

class VelkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (VELK.empty()) GTEST_SKIP() << "zantvelk-velk is not part of this build";
  }
  TempDir dir_;
};

// ---------------------------------------------------------------- keys and command line

TEST_F(VelkTest, KeygenCreatesAPrivateKeyOnlyItsOwnerCanRead) {
  std::string id = keygen(dir_, "k.pem");
  EXPECT_TRUE(std::regex_match(id, std::regex("[1-9][0-9]{8}"))) << id;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("k.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(dir_.file("k.pem")).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  auto again = velk({"id", "--key", dir_.file("k.pem")});
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, id + "\n");
  EXPECT_NE(keygen(dir_, "other.pem"), id);
}

TEST_F(VelkTest, KeygenNeverReplacesAnExistingFile) {
  write_file(dir_.file("taken"), "precious");
  auto r = velk({"keygen", "--out", dir_.file("taken")});
  EXPECT_EQ(r.exit_code, EXIT_KEY_FILE);
  EXPECT_NE(r.err.find("File exists"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(dir_.file("taken")), "precious");
}

TEST_F(VelkTest, IdOfAMissingOrForeignKeyFails) {
  write_file(dir_.file("junk"), "not a key\n");
  ASSERT_FALSE(test::run_openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                                  dir_.file("rsa.pem")}));
  for (auto name : {"missing", "junk", "rsa.pem"}) {
    SCOPED_TRACE(name);
    auto r = velk({"id", "--key", dir_.file(name)});
    EXPECT_EQ(r.exit_code, EXIT_KEY_FILE);
    EXPECT_EQ(r.err.rfind("zantvelk-velk: cannot load key ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(VelkTest, UsageErrorsExitWithTwoAndOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command: frobnicate"},
      {{"connect"}, "usage: zantvelk-velk connect ID"},
      {{"connect", "abc"}, "invalid Velk ID \"abc\""},
      {{"connect", "12345678"}, "invalid Velk ID \"12345678\""},
      {{"query", "761709175", "0761709175"}, "invalid Velk ID \"0761709175\""},
      {{"query"}, "usage: zantvelk-velk query ID..."},
      {{"wake", "761709175"}, "usage: zantvelk-velk wake HELPER_ID TEXT"},
      {{"keygen"}, "keygen requires --out FILE"},
      {{"online"}, "online requires --key FILE"},
      {{"query", "761709175", "--server", "127.0.0.1:0"}, "--server: invalid port \"0\""},
      {{"query", "761709175", "--server"}, "--server requires a value"},
      {{"online", "--key", "k", "--forward", "127.0.0.1"}, "--forward: missing port"},
      {{"query", "761709175", "--bogus"}, "unknown option: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = velk(c.args);
    EXPECT_EQ(r.exit_code, EXIT_USAGE);
    EXPECT_EQ(r.err.rfind("zantvelk-velk: " + c.message, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VelkTest, HelpDocumentsEveryExitCode) {
  auto r = velk({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (int code = 0; code <= 20; ++code) {
    SCOPED_TRACE(code);
    EXPECT_NE(r.out.find("\n\t" + std::to_string(code) + " "), std::string::npos) << r.out;
  }
}

// ---------------------------------------------------------------- the relay, plain and TLS

// How the server and its clients are set up for one transport.
struct Transport {
  std::string name;
  bool tls;
};

class VelkRelayTest : public VelkTest, public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    VelkTest::SetUp();
    if (IsSkipped()) return;
    std::vector<std::string> server_args;
    if (GetParam().tls) {
      auto ca = test::make_certificate(dir_.path().string(), "zantvelk test CA");
      ASSERT_TRUE(ca);
      auto leaf = test::make_certificate(dir_.path().string(), "localhost", &*ca);
      ASSERT_TRUE(leaf);
      auto pfx = test::export_pkcs12(dir_.path().string(), "server", *leaf, "s3cret");
      ASSERT_TRUE(pfx);
      server_args = {"--tls-pfx", *pfx, "--tls-pass", "s3cret"};
      ca_file_ = ca->cert_pem;
    }
    server_ = std::make_unique<ServerProcess>(server_args);
    ASSERT_TRUE(server_->ok()) << server_->banner();
  }

  // The options that reach this server: the certificate names localhost.
  std::vector<std::string> reach() const {
    if (!GetParam().tls) return {"--server", server_->address()};
    return {"--server", server_->address("localhost"), "--ca", ca_file_};
  }

  std::vector<std::string> with(std::vector<std::string> args) const {
    auto r = reach();
    args.insert(args.end(), r.begin(), r.end());
    return args;
  }

  std::unique_ptr<ServerProcess> server_;
  std::string ca_file_;
};

TEST_P(VelkRelayTest, ConnectCarriesAFileThroughTheRelayToTheForwardedService) {
  EchoService echo;
  auto target = go_online(dir_, "target.pem", with({"--forward", echo.address()}));
  const std::string data = random_bytes(200 * 1024);
  write_file(dir_.file("in"), data);

  for (bool pipes : {false, true}) {
    SCOPED_TRACE(pipes ? "pipes" : "files");
    auto r = pipes ? velk_with_pipes(dir_.file("in"), dir_.file("out"), with({"connect", target.id}))
                   : velk_with_files(dir_.file("in"), dir_.file("out"), with({"connect", target.id}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string out = read_file(dir_.file("out"));
    EXPECT_EQ(out.size(), data.size());
    EXPECT_TRUE(out == data) << "relayed bytes differ";
  }
  EXPECT_EQ(echo.served(), 2);

  for (auto event : {"incoming connection token=", "relay invite token=", "relay joined token=",
                     "relay closed token="}) {
    SCOPED_TRACE(event);
    EXPECT_TRUE(line_starting(*target.process, event).has_value()) << target.process->out();
  }
}

TEST_P(VelkRelayTest, WithoutForwardTheRequesterSeesEndOfStream) {
  auto target = go_online(dir_, "target.pem", reach());
  write_file(dir_.file("in"), "");
  auto r = velk_with_files(dir_.file("in"), dir_.file("out"), with({"connect", target.id}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("out")), "");
  EXPECT_TRUE(line_starting(*target.process, "relay closed token=").has_value()) << target.process->out();
}

TEST_P(VelkRelayTest, QueryWakeAndOfflineTarget) {
  auto helper = go_online(dir_, "helper.pem", reach());

  auto q = velk(with({"query", helper.id, "999999999", helper.id}));
  EXPECT_EQ(q.exit_code, EXIT_NOT_ALL_ONLINE) << q.err;
  EXPECT_EQ(q.out, helper.id + " online\n999999999 offline\n" + helper.id + " online\n");
  EXPECT_EQ(velk(with({"query", helper.id})).exit_code, 0);

  auto w = velk(with({"wake", helper.id, "aa:bb:cc:dd:ee:ff\n"}));
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_EQ(w.out, "Wake-on-LAN forwarded via helper Velk " + helper.id + "\n");
  EXPECT_EQ(line_starting(*helper.process, "wake "), "wake aa:bb:cc:dd:ee:ff\\x0a");

  auto offline_helper = velk(with({"wake", "999999999", "x"}));
  EXPECT_EQ(offline_helper.exit_code, EXIT_HELPER_OFFLINE);
  EXPECT_EQ(offline_helper.err, "zantvelk-velk: Helper Velk 999999999 is offline\n");

  auto offline_target = velk(with({"connect", "999999999"}));
  EXPECT_EQ(offline_target.exit_code, EXIT_TARGET_OFFLINE);
  EXPECT_EQ(offline_target.err, "zantvelk-velk: server refused: target Velk ID is offline\n");
  EXPECT_EQ(offline_target.out, "");
}

INSTANTIATE_TEST_SUITE_P(Transports, VelkRelayTest,
                         ::testing::Values(Transport{"plain", false}, Transport{"tls", true}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- TLS checks

class VelkTlsTest : public VelkTest {
 protected:
  void SetUp() override {
    VelkTest::SetUp();
    if (IsSkipped()) return;
    auto ca = test::make_certificate(dir_.path().string(), "zantvelk test CA");
    ASSERT_TRUE(ca);
    auto leaf = test::make_certificate(dir_.path().string(), "localhost", &*ca);
    ASSERT_TRUE(leaf);
    auto pfx = test::export_pkcs12(dir_.path().string(), "server", *leaf, "pw");
    ASSERT_TRUE(pfx);
    ca_file_ = ca->cert_pem;
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--tls-pfx", *pfx, "--tls-pass", "pw"});
    ASSERT_TRUE(server_->ok()) << server_->banner();
  }
  std::unique_ptr<ServerProcess> server_;
  std::string ca_file_;
};

TEST_F(VelkTlsTest, TheCertificateMustChainToATrustedCaAndNameTheHost) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"trusted and named", {"--server", server_->address("localhost"), "--ca", ca_file_}, EXIT_NOT_ALL_ONLINE, ""},
      {"named by IP, certificate names localhost",
       {"--server", server_->address(), "--ca", ca_file_},
       EXIT_TLS,
       "zantvelk-velk: TLS handshake with server " + server_->address() + " failed: "},
      {"not in the system store", {"--server", server_->address("localhost"), "--tls"}, EXIT_TLS,
       "zantvelk-velk: TLS handshake with server " + server_->address("localhost") + " failed: "},
      {"insecure skips both checks", {"--server", server_->address(), "--insecure"}, EXIT_NOT_ALL_ONLINE, ""},
      {"plain client", {"--server", server_->address()}, EXIT_FAILURE_CODE,
       "zantvelk-velk: server closed the connection while awaiting PresenceReply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"query", "999999999"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = velk(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
  }
}

// ---------------------------------------------------------------- failures

TEST_F(VelkTest, WrongRelayKeyIsRefusedOnEveryRoad) {
  ServerProcess server({"--key", "right key"});
  ASSERT_TRUE(server.ok());
  auto env = test::clean_environment();
  env.push_back("ZANTVELK_RELAY_KEY=right key");
  auto target = go_online(dir_, "t.pem", {"--server", server.address()}, env);

  const std::vector<std::vector<std::string>> roads = {
      {"query", target.id}, {"connect", target.id}, {"wake", target.id, "x"}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road[0]);
    auto args = road;
    args.insert(args.end(), {"--server", server.address(), "--relay-key", "wrong key"});
    auto r = velk(args);
    EXPECT_EQ(r.exit_code, EXIT_INVALID_RELAY_KEY);
    EXPECT_EQ(r.err, "zantvelk-velk: server refused: invalid relay access key\n");
  }
  keygen(dir_, "u.pem");
  auto online = velk({"online", "--key", dir_.file("u.pem"), "--server", server.address()});
  EXPECT_EQ(online.exit_code, EXIT_INVALID_RELAY_KEY);
  EXPECT_EQ(online.err, "zantvelk-velk: server refused: invalid relay access key\n");

  // The key from the environment is the one that works.
  EXPECT_EQ(velk({"query", target.id, "--server", server.address()}, env).exit_code, 0);
}

TEST_F(VelkTest, UnreachableAndSilentServers) {
  std::string closed = "127.0.0.1:" + std::to_string(unused_port());
  auto refused = velk({"query", "761709175", "--server", closed});
  EXPECT_EQ(refused.exit_code, EXIT_UNREACHABLE);
  EXPECT_EQ(refused.err, "zantvelk-velk: cannot reach server " + closed + ": Connection refused\n");

  keygen(dir_, "k.pem");
  auto online = velk({"online", "--key", dir_.file("k.pem"), "--server", closed});
  EXPECT_EQ(online.exit_code, EXIT_UNREACHABLE);

  // Accepts (the kernel does, from the backlog) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silent = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto waited = velk({"query", "761709175", "--server", silent, "--timeout", "0.3"});
  EXPECT_EQ(waited.exit_code, EXIT_TIMED_OUT);
  EXPECT_EQ(waited.err, "zantvelk-velk: timed out waiting for PresenceReply from server\n");
  ::close(fd);

  auto no_udp = velk({"discover", "--server", closed, "--timeout", "0.2"});
  EXPECT_EQ(no_udp.exit_code, EXIT_TIMED_OUT);
  EXPECT_EQ(no_udp.err, "zantvelk-velk: no UDP discovery reply from " + closed + " after 3 attempts\n");
}

TEST_F(VelkTest, DiscoverPrintsTheAddressTheServerSees) {
  // The UDP twin of a free TCP port can be taken; then the server runs TCP only.
  std::unique_ptr<ServerProcess> server;
  for (int attempt = 0; attempt < 5 && !(server && server->udp()); ++attempt) {
    server = std::make_unique<ServerProcess>();
  }
  ASSERT_TRUE(server->ok() && server->udp()) << server->banner();
  auto r = velk({"discover", "--server", server->address()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*\n)"))) << r.out;
}

TEST_F(VelkTest, OnlineReconnectsWithBackOffWhenTheServerGoes) {
  ServerProcess server;
  ASSERT_TRUE(server.ok());
  auto v = go_online(dir_, "k.pem", {"--server", server.address()});
  server.kill();
  auto lost = line_starting(*v.process, "error: ");
  ASSERT_TRUE(lost);
  EXPECT_TRUE(std::regex_match(*lost, std::regex("error: connection lost: .*; reconnecting in 1 s"))) << *lost;
  auto retry = line_starting(*v.process, "error: ", 5s);
  ASSERT_TRUE(retry);
  EXPECT_EQ(*retry, "error: cannot reach server " + server.address() + ": Connection refused; retrying in 2 s");
  EXPECT_FALSE(v.process->wait_exit(100ms).has_value()) << "online must keep trying";
}

}  // namespace
}  // namespace zantvelk
