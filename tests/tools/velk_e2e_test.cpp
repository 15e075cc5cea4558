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
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/server_process.hpp"

#ifndef ZV_VELK_BIN
#define ZV_VELK_BIN ""
#endif

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::ProcessResult;
using test::ServerProcess;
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

// The value of the "token=" field of an event line.
std::string token_field(const std::string& line) {
  auto at = line.find("token=");
  if (at == std::string::npos) return "";
  at += 6;
  return line.substr(at, line.find_first_of(" :", at) - at);
}

// The first line of `p`'s standard error that starts with `prefix`, once it has
// come (the whole of stderr is kept, so nothing is consumed).
std::optional<std::string> stderr_line(Process& p, const std::string& prefix, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string& err = p.err();
    for (std::size_t at = 0; at < err.size();) {
      const std::size_t eol = err.find('\n', at);
      if (eol == std::string::npos) break;
      if (err.compare(at, prefix.size(), prefix) == 0) return err.substr(at, eol - at);
      at = eol + 1;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    if (p.wait_exit(20ms)) {  // ended: nothing more will come, but what came is read
      if (err.find(prefix) == std::string::npos) return std::nullopt;
    }
  }
}

// Every complete line `p` has written to stdout so far.
std::vector<std::string> stdout_lines(Process& p) {
  std::vector<std::string> lines;
  std::istringstream in(p.out());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A CA and a server identity for "localhost" in `dir`: the arguments that start
// the server with it, and the CA file a client trusts it by.
struct TlsServerFiles {
  std::vector<std::string> server_args;
  std::string ca_pem;
};

std::optional<TlsServerFiles> make_tls_server_files(const TempDir& dir) {
  auto ca = test::make_certificate(dir.path().string(), "zantvelk test CA");
  if (!ca) return std::nullopt;
  auto leaf = test::make_certificate(dir.path().string(), "localhost", &*ca);
  if (!leaf) return std::nullopt;
  auto pfx = test::export_pkcs12(dir.path().string(), "server", *leaf, "s3cret");
  if (!pfx) return std::nullopt;
  return TlsServerFiles{{"--tls-pfx", *pfx, "--tls-pass", "s3cret"}, ca->cert_pem};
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
  for (int code = 0; code <= 21; ++code) {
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

  std::vector<std::string> tags;  // one per relay
  for (int run = 0; run < 2; ++run) {
    // Every line of one relay carries the same short tag of its token.
    std::vector<std::string> run_tags;
    for (auto event : {"incoming connection token=", "relay invite token=", "relay joined token="}) {
      SCOPED_TRACE(event);
      auto line = line_starting(*target.process, event);
      ASSERT_TRUE(line) << target.process->out();
      run_tags.push_back(token_field(*line));
    }
    // The end of each relay with the bytes each way: all of them came back.
    auto closed = line_starting(*target.process, "relay closed token=");
    ASSERT_TRUE(closed) << target.process->out();
    EXPECT_TRUE(std::regex_match(*closed, std::regex("relay closed token=[0-9a-f]{8} received=204800 "
                                                     "sent=204800 duration=[0-9]+\\.[0-9]{3}s")))
        << *closed;
    run_tags.push_back(token_field(*closed));
    for (const auto& tag : run_tags) {
      EXPECT_TRUE(std::regex_match(tag, std::regex("[0-9a-f]{8}"))) << tag;
      EXPECT_EQ(tag, run_tags.front());
    }
    tags.push_back(run_tags.front());
  }
  EXPECT_NE(tags[0], tags[1]);
}

TEST_P(VelkRelayTest, WithoutForwardTheRequesterSeesEndOfStream) {
  auto target = go_online(dir_, "target.pem", reach());
  write_file(dir_.file("in"), "");
  auto r = velk_with_files(dir_.file("in"), dir_.file("out"), with({"connect", target.id, "-v"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir_.file("out")), "");
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\nzantvelk-velk: relay closed sent=0 received=0 "
                                                  "duration=[0-9]+\\.[0-9]{3}s\n$")))
      << r.err;
  std::smatch ready;
  ASSERT_TRUE(std::regex_search(r.err, ready, std::regex("zantvelk-velk: relay ready token=([0-9a-f]+) peer "))) << r.err;
  auto closed = line_starting(*target.process, "relay closed token=");
  ASSERT_TRUE(closed) << target.process->out();
  EXPECT_TRUE(std::regex_match(*closed, std::regex("relay closed token=[0-9a-f]{8} received=0 sent=0 "
                                                   "duration=[0-9.]+s \\(no --forward\\)")))
      << *closed;
  // Both ends print a tag of the same token, each under a key of its own: the
  // tag is no part of the token, which neither prints.
  EXPECT_EQ(ready[1].length(), 8);
  EXPECT_NE(ready[1].str(), token_field(*closed));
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
       "zantvelk-velk: TLS handshake with server " + server_->address() +
           " failed: the certificate is for CN=localhost, not for 127.0.0.1, the name dialled\n"},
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

// ---------------------------------------------------------------- online as a service

// The pause in an "error: ...; retrying in N s" or "reconnecting in N s" line,
// in milliseconds.
long pause_ms(const std::string& line) {
  static const std::regex PAUSE(R"(; (?:retrying|reconnecting) in ([0-9]+(?:\.[0-9])?) s$)");
  std::smatch m;
  if (!std::regex_search(line, m, PAUSE)) return -1;
  return std::lround(std::stod(m[1]) * 1000);
}

// A killed server (no drain) ends each session however its kernel does: on
// plain TCP with the same clean end as a planned stop, which the client cannot
// tell from one; on TLS with a cut that carries no closure alert, an error.
// Either way the client comes back with back-off.
TEST_F(VelkTest, OnlineReconnectsWithBackOffWhenTheServerGoes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    std::optional<TlsServerFiles> files;
    if (tls) {
      files = make_tls_server_files(dir);
      ASSERT_TRUE(files);
    }
    ServerProcess server(files ? files->server_args : std::vector<std::string>{});
    ASSERT_TRUE(server.ok()) << server.banner();
    const std::string address = tls ? server.address("localhost") : server.address();
    std::vector<std::string> reach = {"--server", address};
    if (tls) reach.insert(reach.end(), {"--ca", files->ca_pem});
    auto v = go_online(dir, "k.pem", reach);
    server.kill();

    std::optional<std::string> lost;
    if (tls) {
      lost = line_starting(*v.process, "error: ");
      ASSERT_TRUE(lost) << v.process->err();
      EXPECT_TRUE(std::regex_match(*lost, std::regex("error: connection lost: stream truncated; reconnecting in "
                                                     "[0-9.]+ s")))
          << *lost;
    } else {
      lost = stderr_line(*v.process, "zantvelk-velk: server is restarting; reconnecting in ");
      ASSERT_TRUE(lost) << v.process->err();
    }
    // Steps of 1 s, then 2 s, each pause at least half its step.
    EXPECT_GE(pause_ms(*lost), 500);
    EXPECT_LE(pause_ms(*lost), 1000);
    auto retry = line_starting(*v.process, "error: ", 5s);
    ASSERT_TRUE(retry);
    EXPECT_EQ(retry->rfind("error: cannot reach server " + address + ": Connection refused; retrying in ", 0), 0u)
        << *retry;
    EXPECT_GE(pause_ms(*retry), 1000);
    EXPECT_LE(pause_ms(*retry), 2000);
    EXPECT_FALSE(v.process->wait_exit(100ms).has_value()) << "online must keep trying";
    // The notice is the one line on stderr; the cut is reported on stdout only.
    EXPECT_EQ(v.process->err(), tls ? "" : *lost + "\n");
  }
}

// A planned stop (SIGTERM with ZANTVELK_GRACE) ends the session cleanly, with
// the closure alert on TLS: one line "server is restarting" on stderr instead
// of an error, the usual pause, and the client registers with the next instance
// on the same port.
TEST_F(VelkTest, OnlineSaysTheServerIsRestartingAtAPlannedStop) {
  const std::vector<std::string> grace = {"ZANTVELK_GRACE=5"};
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    TempDir dir;
    std::optional<TlsServerFiles> files;
    if (tls) {
      files = make_tls_server_files(dir);
      ASSERT_TRUE(files);
    }
    const std::vector<std::string> server_args = files ? files->server_args : std::vector<std::string>{};
    auto first = std::make_unique<ServerProcess>(server_args, 0, grace);
    ASSERT_TRUE(first->ok()) << first->banner();
    const std::uint16_t port = first->port();
    const std::string address = tls ? first->address("localhost") : first->address();
    std::vector<std::string> reach = {"--server", address};
    if (tls) reach.insert(reach.end(), {"--ca", files->ca_pem});
    auto v = go_online(dir, "k.pem", reach);
    first->terminate();
    auto notice = stderr_line(*v.process, "zantvelk-velk: server is restarting; reconnecting in ");
    ASSERT_TRUE(notice) << v.process->err() << v.process->out();
    EXPECT_GE(pause_ms(*notice), 500);
    EXPECT_LE(pause_ms(*notice), 1000);
    EXPECT_EQ(first->wait_exit(10s), 0) << first->err();
    first.reset();

    ServerProcess second(server_args, port, grace);
    ASSERT_TRUE(second.ok()) << second.banner() << second.err();
    // Within the pause, or after a retry or two while the port was free (1 s, 2 s).
    auto registered = line_starting(*v.process, "registered ", 10s);
    ASSERT_TRUE(registered) << v.process->out() << v.process->err();
    EXPECT_EQ(*registered, "registered " + v.id + " with " + address + (tls ? " (TLS)" : ""));
    auto query = reach;
    query.insert(query.begin(), {"query", v.id});
    EXPECT_EQ(velk(query).out, v.id + " online\n");
    // No error about the first session's end: stdout had only retries, if any.
    for (const std::string& line : stdout_lines(*v.process)) {
      EXPECT_EQ(line.find("connection lost"), std::string::npos) << line;
    }
    EXPECT_EQ(v.process->err(), *notice + "\n");
  }
}

// Boot order: the client may start before the server, and must not give up.
TEST_F(VelkTest, OnlineKeepsTryingUntilTheServerStarts) {
  const std::uint16_t port = unused_port();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string id = keygen(dir_, "k.pem");
  Process online(VELK, {"online", "--key", dir_.file("k.pem"), "--server", address}, test::clean_environment());
  for (long most : {1000, 2000}) {
    auto refused = line_starting(online, "error: ", 5s);
    ASSERT_TRUE(refused) << online.err();
    EXPECT_EQ(refused->rfind("error: cannot reach server " + address + ": Connection refused; retrying in ", 0), 0u)
        << *refused;
    EXPECT_LE(pause_ms(*refused), most) << *refused;
  }
  ServerProcess server({}, port);
  ASSERT_TRUE(server.ok()) << server.banner() << server.err();
  // The pause after the second step is at most 4 s.
  auto registered = line_starting(online, "registered ", 10s);
  ASSERT_TRUE(registered) << online.out() << online.err();
  EXPECT_EQ(*registered, "registered " + id + " with " + address);
  EXPECT_EQ(velk({"query", id, "--server", address}).out, id + " online\n");
}

TEST_F(VelkTest, ASecondOnlineWithTheSameKeyIsRefused) {
  constexpr int EXIT_KEY_IN_USE = 21;
  ServerProcess server;
  ASSERT_TRUE(server.ok());
  auto first = go_online(dir_, "k.pem", {"--server", server.address()});
  std::filesystem::create_symlink(dir_.file("k.pem"), dir_.file("link.pem"));
  // The lock is on the file, whatever name it is reached by.
  for (auto name : {"k.pem", "link.pem"}) {
    SCOPED_TRACE(name);
    auto r = velk({"online", "--key", dir_.file(name), "--server", server.address()}, test::clean_environment(), 10s);
    EXPECT_EQ(r.exit_code, EXIT_KEY_IN_USE);
    EXPECT_EQ(r.err, "zantvelk-velk: key " + dir_.file(name) +
                         " is in use: another zantvelk-velk online holds its lock, and a second one would take the "
                         "Velk ID from it\n");
    EXPECT_EQ(r.out, "");
  }
  // The first never noticed and is still the one registered; `id` takes no lock.
  EXPECT_FALSE(first.process->wait_exit(0ms).has_value());
  EXPECT_EQ(velk({"id", "--key", dir_.file("k.pem")}).out, first.id + "\n");
  auto other = go_online(dir_, "other.pem", {"--server", server.address()});
  EXPECT_EQ(velk({"query", first.id, other.id, "--server", server.address()}).out,
            first.id + " online\n" + other.id + " online\n");

  // The lock ends with its process, however it ends.
  first.process->kill();
  Process again(VELK, {"online", "--key", dir_.file("link.pem"), "--server", server.address()},
                test::clean_environment());
  EXPECT_EQ(line_starting(again, "registered "), "registered " + first.id + " with " + server.address())
      << again.err();
}

// The lock guards one file on one machine. A copy of the key file (here a
// file of its own beside it, as on another machine) registers too: it is
// warned that the ID is online already, and takes it over.
TEST_F(VelkTest, ACopyOfTheKeyFileIsWarnedThatItTakesTheIdOver) {
  ServerProcess server;
  ASSERT_TRUE(server.ok());
  auto first = go_online(dir_, "k.pem", {"--server", server.address()});
  std::filesystem::copy_file(dir_.file("k.pem"), dir_.file("copy.pem"));
  Process copy(VELK, {"online", "--key", dir_.file("copy.pem"), "--server", server.address()},
               test::clean_environment());
  EXPECT_EQ(line_starting(copy, "registered "), "registered " + first.id + " with " + server.address())
      << copy.err();
  EXPECT_EQ(copy.err(), "zantvelk-velk: warning: Velk ID " + first.id +
                            " is online already in another session (a copy of this key elsewhere, or a session of "
                            "this machine the server has not yet seen end): registering takes the ID from it, and "
                            "it stays connected but receives nothing\n");
  // The first was told nothing and goes on.
  EXPECT_FALSE(first.process->wait_exit(0ms).has_value());
  EXPECT_EQ(first.process->err(), "");
  EXPECT_EQ(velk({"query", first.id, "--server", server.address()}).out, first.id + " online\n");
}

TEST_F(VelkTest, AKeyFileOthersMayReadDrawsAWarning) {
  const std::string id = keygen(dir_, "k.pem");
  const std::string path = dir_.file("k.pem");
  struct Case {
    mode_t mode;
    bool warns;
  };
  for (const Case& c : {Case{0600, false}, Case{0400, false}, Case{0640, true}, Case{0604, true},
                        Case{0644, true}}) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto r = velk({"id", "--key", path});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, id + "\n");  // a warning, not a refusal
    EXPECT_EQ(r.err, c.warns ? "zantvelk-velk: warning: permissions " + std::string(mode) + " for key file " + path +
                                   " are too open: other users may read the private key and take this Velk ID "
                                   "(chmod 600 " + path + ")\n"
                             : "");
  }
}

// A TCP service on 127.0.0.1 that greets each connection with a line, as an SSH
// server does, and then waits for the client to close.
class GreetingService {
 public:
  GreetingService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      auto end = std::chrono::steady_clock::now() + 30s;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        const char greeting[] = "SSH-2.0-test\r\n";
        (void)!::write(c, greeting, sizeof greeting - 1);
        char buf[4096];
        for (int i = 0; i < 100; ++i) {  // up to 5 s
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) == 1 && ::read(c, buf, sizeof buf) <= 0) break;
        }
        ::close(c);
      }
    });
  }
  ~GreetingService() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(VelkTest, TlsToAServerThatDoesNotSpeakItSaysSo) {
  const std::string plain_text = " failed: the server does not speak TLS: it answers without it (leave out --tls)\n";
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "with a relay key" : "open");
    ServerProcess server(keyed ? std::vector<std::string>{"--key", "k"} : std::vector<std::string>{});
    ASSERT_TRUE(server.ok());
    auto r = velk({"query", "999999999", "--server", server.address(), "--insecure"});
    EXPECT_EQ(r.exit_code, EXIT_TLS);
    EXPECT_EQ(r.err, "zantvelk-velk: TLS handshake with server " + server.address() + plain_text);
  }
  // online gives up on it at once rather than retrying for ever.
  ServerProcess server;
  ASSERT_TRUE(server.ok());
  keygen(dir_, "k.pem");
  auto online = velk({"online", "--key", dir_.file("k.pem"), "--server", server.address(), "--insecure"});
  EXPECT_EQ(online.exit_code, EXIT_TLS);
  EXPECT_EQ(online.err, "zantvelk-velk: TLS handshake with server " + server.address() + plain_text);

  GreetingService ssh;
  auto r = velk({"query", "999999999", "--server", ssh.address(), "--insecure"});
  EXPECT_EQ(r.exit_code, EXIT_TLS);
  EXPECT_EQ(r.err, "zantvelk-velk: TLS handshake with server " + ssh.address() +
                       " failed: the server's reply is not TLS: it does not speak TLS on this port\n");
}

// A certificate for an IP address, as the README shows for testing: the client
// accepts it when dialled by that address, and names its names when dialled by
// another.
TEST_F(VelkTest, TheCertificatesNamesAreShownWhenTheHostDoesNotMatch) {
  auto ca = test::make_certificate(dir_.path().string(), "zantvelk test CA");
  ASSERT_TRUE(ca);
  const test::KeyAndCertificate leaf{dir_.file("leaf.key"), dir_.file("leaf.pem")};
  ASSERT_FALSE(test::run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                  "-keyout", leaf.key_pem, "-subj", "/CN=relay.test", "-addext",
                                  "subjectAltName=DNS:relay.test,IP:127.0.0.1", "-out", dir_.file("leaf.csr")}));
  ASSERT_FALSE(test::run_openssl({"x509", "-req", "-in", dir_.file("leaf.csr"), "-CA", ca->cert_pem, "-CAkey",
                                  ca->key_pem, "-copy_extensions", "copy", "-set_serial", "3", "-days", "30", "-out",
                                  leaf.cert_pem}));
  auto pfx = test::export_pkcs12(dir_.path().string(), "server", leaf, "pw");
  ASSERT_TRUE(pfx);
  ServerProcess server({"--tls-pfx", *pfx, "--tls-pass", "pw"});
  ASSERT_TRUE(server.ok()) << server.banner();

  auto by_ip = velk({"query", "999999999", "--server", server.address(), "--ca", ca->cert_pem});
  EXPECT_EQ(by_ip.exit_code, EXIT_NOT_ALL_ONLINE) << by_ip.err;
  auto by_name = velk({"query", "999999999", "--server", server.address("localhost"), "--ca", ca->cert_pem});
  EXPECT_EQ(by_name.exit_code, EXIT_TLS);
  EXPECT_EQ(by_name.err, "zantvelk-velk: TLS handshake with server " + server.address("localhost") +
                             " failed: the certificate is for DNS:relay.test, IP:127.0.0.1, not for localhost, the "
                             "name dialled\n");
}

}  // namespace
}  // namespace zantvelk
