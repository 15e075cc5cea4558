// The operator's switches on the real binary, each seen from outside: the event
// log (ZANTVELK_LOG), the metrics endpoint (ZANTVELK_METRICS) and the signal
// handling (ZANTVELK_GRACE); and, with none of them set, the server as it always
// was: a quiet standard error and the default action of every signal.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_get.hpp"
#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/tls_client.hpp"

namespace zantvelk::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Scenario::run lists this text among the secrets, and the debug-log test searches the whole log
// for it. It therefore has to be a string that the server would not print for some other reason,
// or that search would report a leak that is none.
const std::string RELAY_KEY = "Rk-5ecret-f0r-the-relay";
const std::string TLS_PASS = "Tp-pa55word-0f-the-archive";
const auto LOOPBACK = asio::ip::address_v4::loopback();

// A loopback port free for TCP and UDP right now.
std::uint16_t free_port() {
  // Binding TCP port 0 lets the kernel pick a number, and the same number is then tried for UDP,
  // because the server listens on both. Both probes are closed again by the time the caller has
  // the number, so nothing reserves it and start_server has to cope with its loss. After 20
  // numbers whose UDP side is taken the test is marked failed and 0 comes back.
  asio::io_context io;
  for (int attempt = 0; attempt < 20; ++attempt) {
    tcp::acceptor probe(io, tcp::endpoint(LOOPBACK, 0));
    const auto port = probe.local_endpoint().port();
    probe.close();
    udp::socket udp_probe(io, udp::v4());
    boost::system::error_code ec;
    udp_probe.bind(udp::endpoint(LOOPBACK, port), ec);
    if (!ec) return port;
  }
  ADD_FAILURE() << "no free loopback port";
  return 0;
}

// True when this process can bind `port` on loopback for TCP and UDP now.
bool can_bind(std::uint16_t port) {
  // Each step runs only while ec is still clear, so the first failure decides the answer. Without
  // reuse_address, connections that a draining server still holds on the port would make the bind
  // fail although its listener has gone. The listen belongs to the probe: two sockets with
  // reuse_address may both bind and clash only when they listen.
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor tcp_probe(io);
  tcp_probe.open(tcp::v4(), ec);
  if (!ec) tcp_probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) tcp_probe.bind(tcp::endpoint(LOOPBACK, port), ec);
  if (!ec) tcp_probe.listen(1, ec);
  if (ec) return false;
  // No address reuse here: a plain UDP bind fails as long as another socket holds the port, which
  // is exactly the question asked.
  udp::socket udp_probe(io, udp::v4());
  udp_probe.bind(udp::endpoint(LOOPBACK, port), ec);
  return !ec;
}

// Two lower-case digits for each byte, high half first: 0x5a becomes "5a", and 16 bytes become 32
// characters. The secrets are kept in this form, and the log test depends on that length to tell
// tokens and signatures from the shorter passwords.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xf];
  }
  return out;
}

// Lets the log test also find hex printed in capitals. The cast to unsigned char is needed because
// toupper is undefined for a negative char.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads frames until one of type T arrives (others skipped), or nothing.
template <class T, class Client>
std::optional<T> next_of(Client& c, std::chrono::milliseconds limit = 3s) {
  // The limit covers the whole wait, not each frame: every round passes on only the time that is
  // left. Frames of another type are dropped for good, so callers must ask in the order of
  // arrival. A ServerError that comes instead of the expected answer is skipped as well and shows
  // only as an empty result.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto p = c.read_packet(left);
    if (!p) return std::nullopt;
    if (auto* m = std::get_if<T>(&*p)) return *m;
  }
  return std::nullopt;
}

// Gives an empty string when no ServerError comes within next_of's three seconds, so a comparison
// with the expected text fails in the ordinary way instead of reading a missing value.
template <class Client>
std::string refusal_of(Client& c) {
  auto e = next_of<msg::ServerError>(c);
  return e ? e->text : "";
}

// One end of a UDP session, made from a plain socket so that the tests write the datagrams byte by
// byte. It is never bound explicitly; the kernel gives it a port at the first send, so two peers
// reach the server from two different source addresses. The object owns the descriptor, and
// copying is deleted so that it is closed only once.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  void send(std::uint8_t type, const SessionToken& token, const std::vector<std::uint8_t>& body = {}) {
    // The layout is four bytes of magic, one type byte, the token from offset 5 and the body from
    // offset 21, so a body of three bytes makes a datagram of 24. The result of the send is not
    // looked at; a lost datagram shows when the receive that follows returns nothing.
    std::vector<std::uint8_t> d(21 + body.size());
    std::memcpy(d.data(), "ZANT", 4);
    d[4] = type;
    std::copy(token.begin(), token.end(), d.begin() + 5);
    std::copy(body.begin(), body.end(), d.begin() + 21);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 1s) {
    // poll sets the time limit, and both a timeout (0) and an error (-1) end as nothing. The
    // buffer is larger than any UDP payload, so no datagram is cut. A datagram of length zero
    // comes back as an empty vector, which is not the same as no datagram.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    std::vector<std::uint8_t> buf(65536);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

// A server binary started by a test, with its ports.
struct Server {
  std::unique_ptr<Process> process;
  // Stays 0 until a banner has been read and its address matched. Tests assert that it is not 0
  // before they connect, since start_server cannot stop the calling test itself.
  std::uint16_t port = 0;
  std::optional<tcp::endpoint> metrics;
  // Empty means that no line came on standard output, which start_server takes as a failed start.
  std::string banner;
};

// One start of the binary: no expectations, the caller judges.
Server start_once(const std::vector<std::string>& args, const std::vector<std::string>& env,
                  std::optional<std::uint16_t> metrics_port) {
  // The fields are filled in the order of the start, and each early return leaves the later ones
  // at their defaults: a binary that did not start has no banner and no port, but already has the
  // metrics endpoint it was given. Callers can tell from this how far the start went.
  Server s;
  auto all = clean_environment();
  all.insert(all.end(), env.begin(), env.end());
  if (metrics_port) {
    all.push_back("ZANTVELK_METRICS=127.0.0.1:" + std::to_string(*metrics_port));
    s.metrics = tcp::endpoint(LOOPBACK, *metrics_port);
  }
  s.process = std::make_unique<Process>(ZV_SERVER_BIN, args, all);
  if (!s.process->started()) return s;
  auto banner = s.process->wait_for_stdout_line(20s);
  if (!banner) return s;
  s.banner = *banner;
  // The space that ends the pattern makes sure the whole port number was read. A banner of another
  // shape leaves port at 0 while the banner itself is set, and start_server reports that case
  // separately.
  const std::regex port(R"(listening on 127\.0\.0\.1:(\d+) )");
  std::smatch m;
  if (std::regex_search(s.banner, m, port)) s.port = static_cast<std::uint16_t>(std::stoul(m[1]));
  return s;
}

// Starts the binary with `args`, the clean environment plus `env`, and waits
// for its banner. A metrics port drawn by the test (free_port) was free when
// drawn; on a busy machine another program may take it before the server binds
// it, and then another is drawn (the test reads the port from `metrics`),
// unless the test needs that very port (`keep_metrics_port`).
Server start_server(std::vector<std::string> args, const std::vector<std::string>& env,
                    std::optional<std::uint16_t> metrics_port = std::nullopt, bool keep_metrics_port = false) {
  constexpr int STARTS = 5;  // enough for a port to be taken each time by bad luck, not by a fault
  Server s;
  for (int attempt = 1;; ++attempt) {
    s = start_once(args, env, metrics_port);
    // Another attempt makes sense only when a metrics port was drawn at random and may have been
    // taken since. A banner, a binary that could not be started, a start without metrics, a port
    // the test insists on and the fifth attempt all end the loop, and the expectations below judge
    // what the last start left.
    if (!s.banner.empty() || !s.process->started() || !metrics_port || keep_metrics_port || attempt == STARTS) break;
    // No banner: it ends (its standard output closed), or it stays silent.
    if (!s.process->wait_exit(10s)) break;
    const std::string& err = s.process->err();
    // Only the message of a metrics bind that found its address in use leads to another draw.
    // rfind with position 0 tests for a prefix. Any other error is a real failure and must reach
    // the test instead of being hidden by a retry.
    if (err.rfind("failed to bind metrics ", 0) != 0 || err.find("in use") == std::string::npos) break;
    // start_once sets Server::metrics from this value, so the new number reaches the test through
    // the returned struct. The number the test drew itself is stale after that, which is why the
    // tests scrape through metrics.
    metrics_port = free_port();
  }
  // These are EXPECTs because a function that returns a value cannot use ASSERT. With no banner
  // the function returns before the port check, so one failed start is not reported as a missing
  // port too.
  EXPECT_TRUE(s.process->started()) << s.process->start_error();
  EXPECT_FALSE(s.banner.empty()) << s.process->err();
  if (s.banner.empty()) return s;
  EXPECT_NE(s.port, 0) << s.banner;
  return s;
}

// What a scenario leaves for the checks.
struct Trail {
  std::vector<std::string> secrets;  // texts the log must never hold
  std::size_t relayed_bytes = 0;     // through the TCP relay, both ways
  // Set by the last statement of Scenario::run. A failed ASSERT there returns from run alone and
  // the test would carry on, so each test that calls run asserts this flag before it trusts the
  // totals.
  bool ok = false;
};

// Every road once over TLS with a relay key: registrations (one good, one with a
// wrong key), refusals, a brokering answered both ways, a UDP session with data
// both ways and a discovery, a TLS relay carried to its end, a presence query.
// The registered Velk stays online.
template <class Client>
struct Scenario {
  explicit Scenario(std::uint16_t server_port) : port(server_port) {}
  // The port of the server under test, used for TCP or TLS connections and for the UDP peers
  // alike.
  std::uint16_t port;
  std::unique_ptr<Client> online;  // the target's registered connection
  TestKey target;
  Trail trail;

  // Every call opens one more connection to the server. They are held by pointer so that a test
  // can end a connection by dropping it, as the log test does with online.
  std::unique_ptr<Client> connect() { return std::make_unique<Client>("127.0.0.1", port); }

  // The metrics test counts what happens here, so a step added or removed changes its numbers:
  // seven connections (target, three refusals, requester, joiner, query), two forwarded datagrams
  // with 3 + 2 = 5 payload bytes, one discovery, and 3000 + 1000 relayed bytes. The blocks in
  // braces matter too, since each closes its client at the end and leaves only the registered
  // connection open once the scenario object's run is over.
  void run() {
    trail.secrets = {RELAY_KEY, TLS_PASS};
    // A Velk comes online with the key.
    online = connect();
    const msg::Register reg = target.register_message(std::nullopt, RELAY_KEY);
    // The signature is no password, yet the log must not show it, so it joins the list in hex. The
    // refused registration below adds its own for the same reason.
    trail.secrets.push_back(hex(reg.signature));
    ASSERT_TRUE(online->send_packet(Packet{reg}));
    ASSERT_TRUE(next_of<msg::RegisterAck>(*online));

    // Refusals: a wrong key on a registration, a wrong first message, an offline target.
    {
      TestKey other;
      auto c = connect();
      const msg::Register bad = other.register_message(std::nullopt, "not-the-key");
      trail.secrets.push_back(hex(bad.signature));
      c->send_packet(Packet{bad});
      EXPECT_EQ(refusal_of(*c), "invalid relay access key");
    }
    {
      auto c = connect();
      // A keep-alive is a valid frame and is answered in a registered session; it is refused here
      // only because it comes first on a new connection.
      c->send_packet(Packet{msg::KeepAlive{}});
      EXPECT_EQ(refusal_of(*c), "unexpected initial message");
    }
    {
      auto c = connect();
      // The key is the right one, so the refusal can only be about the target. No test registers
      // this ID, and the presence and wake checks use it again as the one that is offline.
      c->send_packet(Packet{msg::ConnectRequest{123456789, RELAY_KEY}});
      EXPECT_EQ(refusal_of(*c), "target Velk ID is offline");
    }

    // A brokering answered both ways.
    auto requester = connect();
    // The exchange runs in a fixed order: the requester is given a token, the target hears of the
    // request on its registered connection, and then each side's report reaches the other as
    // PeerCandidates. The token names the session in all that follows, both for the UDP peers and
    // for the fallback relay.
    requester->send_packet(Packet{msg::ConnectRequest{target.id(), RELAY_KEY}});
    auto accepted = next_of<msg::ConnectAccepted>(*requester);
    ASSERT_TRUE(accepted);
    const SessionToken token = accepted->token;
    trail.secrets.push_back(hex(token));
    ASSERT_TRUE(next_of<msg::IncomingConnection>(*online));
    requester->send_packet(Packet{msg::CandidateReport{token, "10.0.0.1:1", "10.0.0.1:2"}});
    ASSERT_TRUE(next_of<msg::PeerCandidates>(*online));
    online->send_packet(Packet{msg::CandidateReport{token, "10.0.0.2:1", "10.0.0.2:2"}});
    ASSERT_TRUE(next_of<msg::PeerCandidates>(*requester));

    // The UDP relay with that token, data both ways, and one discovery.
    {
      // Two sockets give the session two different members under one token. Each join is confirmed
      // before the next step, because data can be passed on only when the server knows both
      // addresses.
      UdpPeer a(port), b(port);
      a.send(5, token);
      ASSERT_TRUE(a.receive());  // UdpJoinAck
      b.send(5, token);
      ASSERT_TRUE(b.receive());
      a.send(7, token, {1, 2, 3});
      // The other side receives the bare body, without the 21 bytes of header that send put in
      // front. That is why the metrics test expects 5 relayed bytes for UDP and not the size of
      // the datagrams.
      EXPECT_EQ(b.receive(), (std::vector<std::uint8_t>{1, 2, 3}));
      b.send(7, token, {4, 5});
      EXPECT_EQ(a.receive(), (std::vector<std::uint8_t>{4, 5}));
      // Only the arrival of an answer is checked, not its content. The server counts this datagram
      // as a discovery, so the forwarded total stays at 2.
      a.send(1, SessionToken{});
      EXPECT_TRUE(a.receive());  // UdpDiscoverReply
    }

    // The fallback relay, carried to its end by both sides.
    requester->send_packet(Packet{msg::FallbackRelayRequest{token}});
    // The request goes out on the requester's own connection, which later becomes its end of the
    // relay, while the invitation reaches the target on its registered one.
    auto invite = next_of<msg::RelayInvite>(*online);
    ASSERT_TRUE(invite);
    // The target joins over a new connection, so its registration stays online next to the relay.
    // Both ends must have read their RelayReady before the byte checks, because from then on the
    // connections carry raw bytes and a frame left unread would be taken for relayed data.
    auto joiner = connect();
    joiner->send_packet(Packet{msg::RelayJoin{invite->token, RELAY_KEY}});
    ASSERT_TRUE(next_of<msg::RelayReady>(*joiner));
    ASSERT_TRUE(next_of<msg::RelayReady>(*requester));
    // The two directions differ in length and in content, so swapped or mixed bytes fail the
    // comparison. From requester to joiner counts as "up" (3000) and the way back as "down" (1000)
    // in the metrics.
    const std::vector<std::uint8_t> up(3000, 0x55), down(1000, 0x66);
    requester->send_bytes(up);
    EXPECT_EQ(joiner->read_bytes(up.size()), up);
    joiner->send_bytes(down);
    EXPECT_EQ(requester->read_bytes(down.size()), down);
    // Each side ends only its own sending. The relay counts as completed once both directions have
    // ended, and then the server closes both connections.
    requester->shutdown_send();
    joiner->shutdown_send();
    EXPECT_TRUE(requester->closed_by_peer(3s));
    EXPECT_TRUE(joiner->closed_by_peer(3s));
    trail.relayed_bytes = up.size() + down.size();

    // A presence query.
    {
      auto c = connect();
      // One ID that is online and one that is not: the reply must list the first alone. In the
      // metrics the whole query counts once, as online.
      c->send_packet(Packet{msg::PresenceQuery{{target.id(), 123456789}, RELAY_KEY}});
      auto reply = next_of<msg::PresenceReply>(*c);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->velk_ids, std::vector<VelkId>{target.id()});
    }
    trail.ok = true;
  }
};

// A registered target and a relay to it (plain TCP or TLS, as `Client` speaks),
// ready to carry bytes.
template <class Client = RawClient>
struct OpenRelay {
  // The requester's end; joiner is the target's. Both have read their RelayReady, so whatever is
  // sent on them next is relayed byte for byte.
  std::unique_ptr<Client> requester;
  std::unique_ptr<Client> joiner;
};

// Takes the short way to a relay: the same messages as Scenario::run, without the refusals and the
// UDP part. It presents an empty relay key, so the server must run without one. The target's
// registered connection is left in velks.online, and velks must therefore outlive the checks on
// that session. The first step that fails ends it with nothing, and the caller asserts the result.
template <class Client>
std::optional<OpenRelay<Client>> open_relay(Scenario<Client>& velks) {
  velks.online = velks.connect();
  if (!velks.online->send_packet(Packet{velks.target.register_message()})) return std::nullopt;
  if (!next_of<msg::RegisterAck>(*velks.online)) return std::nullopt;
  OpenRelay<Client> relay;
  relay.requester = velks.connect();
  relay.requester->send_packet(Packet{msg::ConnectRequest{velks.target.id(), ""}});
  auto accepted = next_of<msg::ConnectAccepted>(*relay.requester);
  if (!accepted) return std::nullopt;
  relay.requester->send_packet(Packet{msg::CandidateReport{accepted->token, "", ""}});
  if (!next_of<msg::PeerCandidates>(*velks.online)) return std::nullopt;
  velks.online->send_packet(Packet{msg::CandidateReport{accepted->token, "", ""}});
  if (!next_of<msg::PeerCandidates>(*relay.requester)) return std::nullopt;
  relay.requester->send_packet(Packet{msg::FallbackRelayRequest{accepted->token}});
  if (!next_of<msg::RelayInvite>(*velks.online)) return std::nullopt;
  relay.joiner = velks.connect();
  // The join takes the token from ConnectAccepted, where run() takes it from the invitation; the
  // invitation is read before this only to know that the server is ready for the join.
  relay.joiner->send_packet(Packet{msg::RelayJoin{accepted->token, ""}});
  if (!next_of<msg::RelayReady>(*relay.joiner) || !next_of<msg::RelayReady>(*relay.requester)) return std::nullopt;
  return relay;
}

// Each test gets a fresh directory holding a certificate for first.example, packed as a PKCS#12
// archive at pfx_. Tests may overwrite or break that file without touching one another. Those that
// speak plain TCP simply do not pass it to the server.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = make_certificate(dir_.path().string(), "first.example");
    ASSERT_TRUE(id);
    auto archive = export_pkcs12(dir_.path().string(), "first", *id, TLS_PASS);
    ASSERT_TRUE(archive);
    pfx_ = dir_.file("server.p12");
    // The copy gives the server one fixed path. The reload tests later put other archives under
    // the same name, which is how a renewed identity arrives while the configuration stays as it
    // was.
    std::filesystem::copy_file(*archive, pfx_);
  }

  // The relay key must stay the first entry: the test of a clean stop erases env.begin() to get a
  // TLS server without a key.
  std::vector<std::string> tls_env() const {
    return {"ZANTVELK_RELAY_KEY=" + RELAY_KEY, "ZANTVELK_TLS_PFX=" + pfx_, "ZANTVELK_TLS_PASS=" + TLS_PASS};
  }

  // The subject line of the certificate a new handshake presents.
  std::string presented_subject(std::uint16_t port) {
    // Every call makes a new handshake, so the answer is the identity the server uses now, not the
    // one of an older session. The empty standard input lets s_client end after the handshake.
    // Errors are thrown away, so a failed handshake gives an empty string, and a search in it
    // finds nothing.
    const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -subject";
    auto r = run_process("/bin/sh", {"-c", cmd}, clean_environment(), 20s);
    return r.out;
  }

  TempDir dir_;
  std::string pfx_;
};

// Runs the full scenario with no switch set and expects not one byte on standard error. The
// signals then prove that no handler is installed: a process ended by a signal is reported as 128
// plus its number, so SIGHUP gives 129, SIGTERM 143 and SIGINT 130, while a handled stop would
// exit with 0.
TEST_F(OperationsTest, UnsetTheServerStaysQuietAndSignalsKeepTheirDefaults) {
  auto server = start_server({"--listen", "127.0.0.1:0", "--tls-pfx", pfx_}, tls_env());
  ASSERT_NE(server.port, 0);
  Scenario<TlsClient> scenario{server.port};
  scenario.run();
  ASSERT_TRUE(scenario.trail.ok);
  EXPECT_EQ(server.process->err(), "");
  ::kill(server.process->pid(), SIGHUP);
  EXPECT_EQ(server.process->wait_exit(10s), 128 + SIGHUP);
  EXPECT_EQ(server.process->err(), "");

  auto plain = start_server({"--listen", "127.0.0.1:0"}, {});
  ::kill(plain.process->pid(), SIGTERM);
  EXPECT_EQ(plain.process->wait_exit(10s), 128 + SIGTERM);
  // A variable that is set but empty must count as not set, so this start behaves like the one
  // before it and SIGINT keeps its default action.
  auto interrupted = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_LOG=", "ZANTVELK_GRACE="});
  ::kill(interrupted.process->pid(), SIGINT);
  EXPECT_EQ(interrupted.process->wait_exit(10s), 128 + SIGINT);
  EXPECT_EQ(interrupted.process->err(), "");
}

// A value that cannot be read must stop the server before it listens: exit code 2, no banner on
// standard output, and a message that names the variable.
TEST_F(OperationsTest, BadValuesAreUsageErrors) {
  for (const std::string& env : {std::string("ZANTVELK_LOG=loud"), std::string("ZANTVELK_METRICS=nowhere"),
                                 std::string("ZANTVELK_GRACE=soon"), std::string("ZANTVELK_REQUEST_RATE=fast")}) {
    SCOPED_TRACE(env);
    auto all = clean_environment();
    all.push_back(env);
    auto r = run_process(ZV_SERVER_BIN, {"--listen", "127.0.0.1:0"}, all, 10s);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // Cuts the entry at the equals sign: "ZANTVELK_LOG=loud" gives ZANTVELK_LOG, so the message
    // has to begin with "invalid ZANTVELK_LOG value '".
    const std::string name = env.substr(0, env.find('='));
    EXPECT_TRUE(r.err.starts_with("invalid " + name + " value '")) << r.err;
  }
}

// Drives every event once, stops the server and then checks the finished log from three sides: the
// shape of each line, the events that must be there, and the secrets that must not. ZANTVELK_GRACE
// is not set, so SIGTERM ends the process at once; that is why the test waits for the late events
// before it sends the signal.
TEST_F(OperationsTest, DebugLogTellsTheEventsAndHoldsNoSecret) {
  auto env = tls_env();
  env.push_back("ZANTVELK_LOG=debug");
  auto server = start_server({"--listen", "127.0.0.1:0", "--tls-pfx", pfx_}, env);
  ASSERT_NE(server.port, 0);
  Scenario<TlsClient> scenario{server.port};
  scenario.run();
  ASSERT_TRUE(scenario.trail.ok);
  // A handshake that fails, summarised within a second or so.
  {
    RawClient plain("127.0.0.1", server.port);
    plain.send_bytes(std::vector<std::uint8_t>(64, 'x'));
    EXPECT_TRUE(plain.closed_by_peer(3s));
  }
  const std::string id = std::to_string(scenario.target.id());
  // Reads the output collected so far on each call, so it can be polled while the server is still
  // writing.
  auto has = [&](const std::string& needle) { return server.process->err().find(needle) != std::string::npos; };
  EXPECT_TRUE(TestServer::wait_until([&] { return has("event=tls_handshake_failed"); }, 5s))
      << server.process->err();
  scenario.online.reset();  // the registered Velk leaves
  EXPECT_TRUE(TestServer::wait_until([&] { return has("event=registration_ended velk=" + id); }, 5s))
      << server.process->err();
  ::kill(server.process->pid(), SIGTERM);
  server.process->wait_exit(10s);
  const std::string log = server.process->err();

  // Every line is logfmt with a time and a level.
  std::istringstream lines(log);
  // A value is either quoted, with backslash escapes inside, or bare and then free of spaces,
  // quotes and equals signs. So reason="no shared cipher" passes, while the same words without
  // quotes fail the line.
  const std::regex shape(R"(^ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=(error|warn|info|debug) event=[a-z_]+( [a-z_]+=("([^"\\]|\\.)*"|[^ "=]+))*$)");
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_GE(count, 10u);

  for (const std::string& event : std::vector<std::string>{"event=start ", "event=registered velk=" + id, "event=refused ",
        "reason=\"invalid relay access key\"", "reason=\"unexpected initial message\"",
        "reason=\"target Velk ID is offline\"", "event=brokering ", "outcome=answered", "event=relay_started ",
        "event=relay_ended ", "event=udp_session_created ", "event=tls_handshake_failed ",
        "event=registration_ended velk=" + id}) {
    EXPECT_TRUE(log.find(event) != std::string::npos) << event << "\n" << log;
  }
  // The relay's start and end carry the same tag.
  std::smatch started, ended;
  // The log names a session by eight hex digits, not by its whole token. Equal tags let a reader
  // match the two lines, and the tag is short enough to pass the search for secrets below.
  ASSERT_TRUE(std::regex_search(log, started, std::regex(R"(event=relay_started .*token=([0-9a-f]{8}))")));
  ASSERT_TRUE(std::regex_search(log, ended, std::regex(R"(event=relay_ended .*token=([0-9a-f]{8}))")));
  EXPECT_EQ(started[1], ended[1]);
  for (const std::string& secret : scenario.trail.secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(upper(secret)), std::string::npos);
    // Tokens and signatures are long hex texts, so half a token would already tell too much. For a
    // token of 32 characters the eight-digit tag is allowed, but its first 16 characters are not.
    // The shorter relay key and archive password are searched for only as a whole.
    if (secret.size() >= 32) {
      EXPECT_EQ(log.find(secret.substr(0, 16)), std::string::npos);
    }
  }
}

// Two rounds against one server: the scenario with its totals, then a query and two wakes with
// theirs. The totals are exact, so anything that opens a further connection to the main port has
// to be added to the expected numbers.
TEST_F(OperationsTest, MetricsMatchTheScenarioAndPassPromtool) {
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0", "--tls-pfx", pfx_}, tls_env(), metrics_port);
  ASSERT_NE(server.port, 0);
  auto health = http_get(*server.metrics, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  Scenario<TlsClient> scenario{server.port};
  scenario.run();
  ASSERT_TRUE(scenario.trail.ok);
  {
    RawClient plain("127.0.0.1", server.port);
    plain.send_bytes(std::vector<std::uint8_t>(64, 'x'));
    EXPECT_TRUE(plain.closed_by_peer(3s));
  }
  std::string text;
  // A series that is missing reads as -1, so it cannot pass for one that stands at 0. The lambda
  // looks at the last page stored in text, not at the server.
  auto value = [&](const std::string& series) { return sample_value(text, series).value_or(-1); };
  // Connections end on their own workers: wait until only the registered one is left.
  EXPECT_TRUE(TestServer::wait_until(
      [&] {
        auto reply = http_get(*server.metrics, "/metrics");
        if (!reply) return false;
        // The page that meets the condition stays in text, and every check below reads that one
        // page. The totals are thus taken from a single moment, after the relay and the short
        // connections have been closed.
        text = reply->body;
        return value("zantvelk_connections_open") == 1 && value("zantvelk_relays_active") == 0;
      },
      5s))
      << text;
  const auto check = promtool_check_metrics(text);
  EXPECT_EQ(check.exit_code, 0) << check.output;

  struct Expected {
    std::string series;
    double value;
  };
  // Some steps move several series. The request to the offline target counts as a refusal and as a
  // brokering with that outcome, and the wrong relay key counts as a failed registration and as a
  // refusal. The zeros are checked as well: those series must be present before anything has moved
  // them.
  const std::vector<Expected> expected{
      {"zantvelk_velks_online", 1},
      {"zantvelk_connections_open", 1},
      {R"(zantvelk_registrations_total{result="ok"})", 1},
      {R"(zantvelk_registrations_total{result="invalid_relay_key"})", 1},
      {R"(zantvelk_refusals_total{reason="invalid_relay_key"})", 1},
      {R"(zantvelk_refusals_total{reason="unexpected_initial_message"})", 1},
      {R"(zantvelk_refusals_total{reason="target_offline"})", 1},
      {R"(zantvelk_refusals_total{reason="invalid_relay_token"})", 0},
      {R"(zantvelk_brokerings_total{outcome="answered"})", 1},
      {R"(zantvelk_brokerings_total{outcome="target_offline"})", 1},
      {"zantvelk_relays_active", 0},
      {R"(zantvelk_relays_total{outcome="completed"})", 1},
      {R"(zantvelk_relays_total{outcome="failed"})", 0},
      {R"(zantvelk_relayed_bytes_total{transport="tls"})", static_cast<double>(scenario.trail.relayed_bytes)},
      {R"(zantvelk_relayed_bytes_total{transport="tcp"})", 0},
      {R"(zantvelk_relayed_bytes_total{transport="udp"})", 5},
      {"zantvelk_udp_sessions", 1},
      {R"(zantvelk_udp_datagrams_total{result="forwarded"})", 2},
      {R"(zantvelk_udp_datagrams_total{result="discovery"})", 1},
      {R"(zantvelk_admission_refused_total{limit="address"})", 0},
      // The registration, three refusals, the requester, the joiner, the query.
      {R"(zantvelk_tls_handshakes_total{result="ok"})", 7},
      {R"(zantvelk_tls_handshakes_total{result="failed"})", 1},
      {"zantvelk_log_lines_dropped_total", 0},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(value(e.series), e.value);
  }
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_open_fds"), 0);

  // A presence query of offline IDs only, a wake through the online Velk and
  // one through an offline helper.
  {
    TlsClient c("127.0.0.1", server.port);
    c.send_packet(Packet{msg::PresenceQuery{{123456789, 234567891}, RELAY_KEY}});
    auto reply = next_of<msg::PresenceReply>(c);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->velk_ids.empty());
  }
  // The first helper is the registered target and must succeed; the second is offline and must be
  // refused. The expected result is worked out from the helper's ID, so one body serves both
  // cases.
  for (const VelkId helper : {scenario.target.id(), VelkId{123456789}}) {
    TlsClient c("127.0.0.1", server.port);
    c.send_packet(Packet{msg::WakeRequest{helper, "wake 00:11:22:33:44:55", RELAY_KEY}});
    auto result = next_of<msg::WakeResult>(c);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ok, helper == scenario.target.id()) << result->text;
  }
  // The forwarded wake has been waiting on the registered connection since the loop; next_of
  // passes over any other frame that came before it.
  ASSERT_TRUE(next_of<msg::WakeForward>(*scenario.online));
  EXPECT_TRUE(TestServer::wait_until(
      [&] {
        auto reply = http_get(*server.metrics, "/metrics");
        if (!reply) return false;
        text = reply->body;
        // The wake through the offline helper is the last action of this round, so its count
        // together with a single open connection shows that the query and both wakes are finished.
        return value("zantvelk_connections_open") == 1 &&
               value(R"(zantvelk_wakes_total{outcome="helper_offline"})") == 1;
      },
      5s))
      << text;
  const auto second_check = promtool_check_metrics(text);
  EXPECT_EQ(second_check.exit_code, 0) << second_check.output;

  // The series of the second round, each moved by the scenario.
  const std::vector<Expected> moved{
      // Every connection: the seven of the scenario, the plain one, a query, two wakes.
      {"zantvelk_connections_accepted_total", 11},
      {R"(zantvelk_presence_queries_total{outcome="online"})", 1},
      {R"(zantvelk_presence_queries_total{outcome="offline"})", 1},
      {R"(zantvelk_wakes_total{outcome="forwarded"})", 1},
      {R"(zantvelk_wakes_total{outcome="helper_offline"})", 1},
      {R"(zantvelk_wakes_total{outcome="helper_unreachable"})", 0},
      {"zantvelk_registrations_replaced_total", 0},
      {R"(zantvelk_foreign_protocol_total{protocol="http"})", 0},
      {R"(zantvelk_relay_bytes_total{transport="tls",direction="up"})", 3000},
      {R"(zantvelk_relay_bytes_total{transport="tls",direction="down"})", 1000},
      {R"(zantvelk_relay_bytes_total{transport="tcp",direction="up"})", 0},
      {R"(zantvelk_tls_handshake_failures_total{reason="not_tls"})", 1},
      {R"(zantvelk_tls_handshake_failures_total{reason="no_shared_cipher"})", 0},
      // The answered brokering; the one to an offline target took no time worth telling.
      {"zantvelk_brokering_duration_seconds_count", 1},
      {R"(zantvelk_brokering_duration_seconds_bucket{le="+Inf"})", 1},
      {"zantvelk_relay_duration_seconds_count", 1},
      {R"(zantvelk_relay_duration_seconds_bucket{le="10"})", 1},
      {R"(zantvelk_tls_reloads_total{result="ok"})", 0},
  };
  for (const auto& e : moved) {
    SCOPED_TRACE(e.series);
    EXPECT_EQ(value(e.series), e.value);
  }
  EXPECT_GT(value("zantvelk_brokering_duration_seconds_sum"), 0);
  EXPECT_LT(value("zantvelk_brokering_duration_seconds_sum"), 10);
  // The line breaks at both ends tie the match to a whole sample line, so a comment line that only
  // mentions the name does not satisfy it.
  const std::regex build_info(R"(\nzantvelk_build_info\{version="\d+\.\d+\.\d+",revision="[0-9A-Za-z._+-]+"\} 1\n)");
  EXPECT_TRUE(std::regex_search(text, build_info)) << text;
  const double now = static_cast<double>(std::time(nullptr));
  // The test's certificate is valid for 30 days from its making.
  const double expiry = value("zantvelk_tls_certificate_expiry_timestamp_seconds");
  EXPECT_NEAR(expiry, now + 30 * 86400.0, 600);
  const double started = value("process_start_time_seconds");
  EXPECT_LE(started, now + 1);
  EXPECT_GT(started, now - 600);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  EXPECT_GT(value("process_virtual_memory_bytes"), value("process_resident_memory_bytes"));
}

// Follows a stop from the signal to the exit: the port is given up at once, the registered session
// ends, the relay lives on, and the process leaves with 0 as soon as that relay is done.
TEST_F(OperationsTest, SigtermFreesThePortAtOnceAndLetsARelayFinish) {
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=20"}, metrics_port);
  ASSERT_NE(server.port, 0);
  Scenario<RawClient> velks{server.port};
  auto relay = open_relay(velks);
  ASSERT_TRUE(relay);
  auto& requester = relay->requester;
  auto& joiner = relay->joiner;
  const std::vector<std::uint8_t> first(4000, 1), second(6000, 2);
  // Bytes pass once before the signal, so a failure after it cannot come from a relay that never
  // worked.
  requester->send_bytes(first);
  EXPECT_EQ(joiner->read_bytes(first.size()), first);

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  // The listener and the UDP socket go at once: another instance can bind.
  EXPECT_TRUE(TestServer::wait_until([&] { return can_bind(server.port); }, 1s));
  EXPECT_LT(Clock::now() - signalled, 1s);
  // The successor takes the very same port while the first process is still alive. It has no
  // metrics port, so start_server makes one attempt only and a port still held shows as a failure.
  auto successor = start_server({"--listen", "127.0.0.1:" + std::to_string(server.port)}, {});
  EXPECT_EQ(successor.port, server.port) << successor.process->err();
  // The registered session ends, and health says the accept loop is gone.
  EXPECT_TRUE(velks.online->closed_by_peer(3s));
  auto health = http_get(*server.metrics, "/healthz");
  // The metrics listener may already be closed after the signal, so no answer is accepted too. If
  // one comes, it must not call the server healthy.
  if (health) {
    EXPECT_EQ(health->status, 503);
  }

  // The relay in flight carries the rest of its bytes both ways.
  joiner->send_bytes(second);
  EXPECT_EQ(requester->read_bytes(second.size()), second);
  requester->send_bytes(second);
  EXPECT_EQ(joiner->read_bytes(second.size()), second);
  EXPECT_EQ(server.process->wait_exit(100ms), std::nullopt);  // still draining
  requester->shutdown_send();
  joiner->shutdown_send();
  EXPECT_TRUE(requester->closed_by_peer(3s));
  EXPECT_TRUE(joiner->closed_by_peer(3s));
  EXPECT_EQ(server.process->wait_exit(5s), 0) << server.process->err();
  // The grace is 20 seconds, so an exit before that shows that the end of the relay let the
  // process go, not the timer.
  EXPECT_LT(Clock::now() - signalled, 20s);
  EXPECT_EQ(server.process->err(), "");
}

// The relay stays open and idle, so only the end of the one-second grace can stop the server. The
// exit code is still 0, and the log tells that one relay was cut.
TEST_F(OperationsTest, GraceEndsARelayThatOutstaysIt) {
  auto server = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=1", "ZANTVELK_LOG=info"});
  ASSERT_NE(server.port, 0);
  Scenario<RawClient> velks{server.port};
  auto relay = open_relay(velks);
  ASSERT_TRUE(relay);
  auto& requester = relay->requester;

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server.process->pid(), SIGINT), 0);
  EXPECT_EQ(server.process->wait_exit(5s), 0) << server.process->err();
  const auto took = Clock::now() - signalled;
  // The lower bound lies a little under the second of grace to allow for timer slack. It shows
  // that the relay was given its time; the upper bound shows that the grace was then enforced.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(requester->closed_by_peer(2s));
  const std::string log = server.process->err();
  EXPECT_NE(log.find("event=stopping signal=SIGINT"), std::string::npos) << log;
  EXPECT_NE(log.find("event=stopped relays_cut=1"), std::string::npos) << log;
}

TEST_F(OperationsTest, SighupReloadsTheIdentityForNewHandshakesOnly) {
  auto env = tls_env();
  // With the grace set, the server handles signals itself. Without it SIGHUP would end the
  // process, as the first test shows, and no reload could take place.
  env.push_back("ZANTVELK_GRACE=5");
  auto server = start_server({"--listen", "127.0.0.1:0"}, env);
  ASSERT_NE(server.port, 0);
  EXPECT_NE(presented_subject(server.port).find("first.example"), std::string::npos);

  // A session open before the reload.
  TestKey key;
  TlsClient session("127.0.0.1", server.port);
  ASSERT_TRUE(session.ok());
  ASSERT_TRUE(session.send_packet(Packet{key.register_message(std::nullopt, RELAY_KEY)}));
  ASSERT_TRUE(next_of<msg::RegisterAck>(session));

  auto next_id = make_certificate(dir_.path().string(), "second.example");
  ASSERT_TRUE(next_id);
  auto next_archive = export_pkcs12(dir_.path().string(), "second", *next_id, TLS_PASS);
  ASSERT_TRUE(next_archive);
  // The new archive must be in place before the signal, since SIGHUP makes the server read the
  // same path again.
  std::filesystem::copy_file(*next_archive, pfx_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  // The reload runs on its own after the signal, so new handshakes are made until one presents the
  // new subject.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return presented_subject(server.port).find("second.example") != std::string::npos; }, 10s));
  // The open session still talks, under the identity it began with.
  ASSERT_TRUE(session.send_packet(Packet{msg::KeepAlive{}}));
  EXPECT_TRUE(next_of<msg::KeepAlive>(session));

  // A broken archive: one warning line, and the identity stays.
  std::ofstream(pfx_, std::ios::trunc) << "not an archive";
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  // Waits for a line break, so that the line is complete before it is judged. No log is switched
  // on here, and the failure comes as one plain warning line instead of an event.
  EXPECT_TRUE(TestServer::wait_until([&] { return server.process->err().find('\n') != std::string::npos; }, 5s));
  const std::string err = server.process->err();
  EXPECT_TRUE(err.starts_with("warning: ")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(presented_subject(server.port).find("second.example"), std::string::npos);
  ASSERT_TRUE(session.send_packet(Packet{msg::KeepAlive{}}));
  EXPECT_TRUE(next_of<msg::KeepAlive>(session));
  EXPECT_TRUE(server.process->wait_exit(100ms) == std::nullopt);  // SIGHUP did not end it
}

// One HTTP/1.1 connection kept open across requests, as Prometheus keeps its
// scrape connection.
class KeepAliveHttp {
 public:
  // The connection is opened here and not at the first request. A test that wants to read metrics
  // after a stop must therefore create the object before the signal.
  explicit KeepAliveHttp(const tcp::endpoint& at) : conn_(at.address().to_string(), at.port()) {}

  // The body of a 200 answer to GET `path`, or nothing.
  std::optional<std::string> get(const std::string& path, std::chrono::milliseconds limit = 3s) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: test\r\n\r\n";
    if (!conn_.send_bytes(std::vector<std::uint8_t>(request.begin(), request.end()))) return std::nullopt;
    std::string head;
    // The head is read byte by byte so that nothing of the body is taken along with it. The limit
    // of 8192 bytes ends the loop when the blank line never comes.
    while (!head.ends_with("\r\n\r\n")) {
      if (head.size() > 8192) return std::nullopt;
      const auto byte = conn_.read_bytes(1, limit);
      if (byte.size() != 1) return std::nullopt;
      head += static_cast<char>(byte[0]);
    }
    std::smatch m;
    // The body is measured by Content-Length alone, so an answer without that header counts as
    // nothing, just like any status other than 200. Reading exactly that many bytes leaves the
    // connection at the start of the next answer.
    if (!head.starts_with("HTTP/1.1 200") ||
        !std::regex_search(head, m, std::regex(R"(Content-Length: (\d+))", std::regex::icase))) {
      return std::nullopt;
    }
    const auto body = conn_.read_bytes(std::stoul(m[1]), limit);
    return std::string(body.begin(), body.end());
  }

 private:
  RawClient conn_;
};

// True when this process can bind TCP `port` on loopback now.
bool can_bind_tcp(std::uint16_t port) {
  // The TCP half of can_bind, for the metrics address, which has no UDP side. reuse_address plays
  // the same part: scrape connections that are still open must not hide that the listener is gone.
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor probe(io);
  probe.open(tcp::v4(), ec);
  if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) probe.bind(tcp::endpoint(LOOPBACK, port), ec);
  if (!ec) probe.listen(1, ec);
  return !ec;
}

// The log lines holding every one of `needles`.
std::vector<std::string> lines_with(const std::string& log, const std::vector<std::string>& needles) {
  // A line counts only when it holds all the needles, in whatever order, and the lines come back
  // in log order. Tests use the size of the result to show that an event was written exactly once.
  std::vector<std::string> found;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
    if (all) found.push_back(line);
  }
  return found;
}

// A TLS 1.2 handshake offering only `ciphers`; true when it succeeded.
bool handshake_offering(std::uint16_t port, const char* ciphers) {
  RawClient raw("127.0.0.1", port);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // SSL_CTX_set_cipher_list governs TLS 1.2 and older only. Without this limit the client would
  // also offer its TLS 1.3 suites, and the handshake could succeed despite the list.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // A list that this OpenSSL does not accept gives false as well, just like a refusal by the
  // server. The caller tells the two apart by the reason the server logs.
  const bool set = SSL_CTX_set_cipher_list(ctx, ciphers) == 1;
  SSL* ssl = SSL_new(ctx);
  // SSL_set_fd does not take the descriptor over: raw still owns it and closes it after the SSL
  // object has been freed.
  SSL_set_fd(ssl, raw.fd());
  const bool ok = set && SSL_connect(ssl) == 1;
  // A failed handshake leaves entries in the thread's OpenSSL error queue, where they could be
  // taken for the error of a later TLS call in this process.
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return ok;
}

// Shows a restart without a gap: the old process drains its relay while the new one already
// answers on the same metrics address. The main ports differ here; the test above covers the case
// where they are the same.
TEST_F(OperationsTest, ASecondInstanceWithTheSameMetricsStartsWhileTheFirstDrains) {
  const auto metrics_port = free_port();
  auto first = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=30"}, metrics_port);
  ASSERT_NE(first.port, 0);
  Scenario<RawClient> velks{first.port};
  auto relay = open_relay(velks);  // keeps the first one draining
  ASSERT_TRUE(relay);

  ASSERT_TRUE(first.metrics);
  const std::uint16_t shared_port = first.metrics->port();  // the one the first took
  ASSERT_EQ(::kill(first.process->pid(), SIGTERM), 0);
  EXPECT_TRUE(TestServer::wait_until([&] { return can_bind_tcp(shared_port); }, 2s));
  // The last argument forbids another draw. Otherwise start_server would answer a port that is
  // still taken with a new one, and the test would pass without showing what it is for.
  auto second = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=30"}, shared_port, true);
  ASSERT_NE(second.port, 0) << second.process->err();
  EXPECT_EQ(first.process->wait_exit(100ms), std::nullopt);  // still draining
  // The metrics address answers for the second one: it accepts, the first no longer does.
  auto health = http_get(*second.metrics, "/healthz");
  ASSERT_TRUE(health);
  // The status tells which process answered: one that is stopping would report 503.
  EXPECT_EQ(health->status, 200);

  // The first one's relay still carries bytes, then the first one ends.
  const std::vector<std::uint8_t> bytes(5000, 7);
  relay->requester->send_bytes(bytes);
  EXPECT_EQ(relay->joiner->read_bytes(bytes.size()), bytes);
  relay->requester->shutdown_send();
  relay->joiner->shutdown_send();
  // The first process has 30 seconds of grace but is given only ten to leave, so it must go
  // because its relay ended.
  EXPECT_EQ(first.process->wait_exit(10s), 0) << first.process->err();
  ::kill(second.process->pid(), SIGTERM);
  EXPECT_EQ(second.process->wait_exit(10s), 0) << second.process->err();
}

// Follows the byte counts of one relay through its life: while it runs, after the stop signal, and
// in the log line written when the grace of four seconds cuts it.
TEST_F(OperationsTest, RelayedBytesAreCountedAsTheyPassAndACutRelaysTooAtTheEnd) {
  const auto metrics_port = free_port();
  auto server =
      start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=4", "ZANTVELK_LOG=info"}, metrics_port);
  ASSERT_NE(server.port, 0);
  Scenario<RawClient> velks{server.port};
  auto relay = open_relay(velks);
  ASSERT_TRUE(relay);
  const std::vector<std::uint8_t> up(100000, 1), down(40000, 2), more(30000, 3);
  relay->requester->send_bytes(up);
  EXPECT_EQ(relay->joiner->read_bytes(up.size()), up);
  relay->joiner->send_bytes(down);
  EXPECT_EQ(relay->requester->read_bytes(down.size()), down);

  // In flight: the bytes are there before the relay ends.
  KeepAliveHttp scrape(*server.metrics);
  std::string text;
  auto value = [&](const std::string& series) { return sample_value(text, series).value_or(-1); };
  // Two series with similar names are compared: zantvelk_relay_bytes_total is split by direction,
  // and zantvelk_relayed_bytes_total is the sum of both. With 100000 up the sum must be 140000,
  // and after the further 30000 it must be 130000 + 40000 = 170000.
  auto counted = [&](double up_bytes) {
    auto body = scrape.get("/metrics");
    if (!body) return false;
    text = *body;
    return value(R"(zantvelk_relay_bytes_total{transport="tcp",direction="up"})") == up_bytes &&
           value(R"(zantvelk_relay_bytes_total{transport="tcp",direction="down"})") == 40000 &&
           value(R"(zantvelk_relayed_bytes_total{transport="tcp"})") == up_bytes + 40000;
  };
  EXPECT_TRUE(TestServer::wait_until([&] { return counted(100000); }, 5s)) << text;
  EXPECT_EQ(value("zantvelk_relays_active"), 1);
  EXPECT_EQ(value(R"(zantvelk_relays_total{outcome="completed"})"), 0);

  // A stop: the relay runs on into the grace, its bytes still counted (seen
  // over the connection kept open from before), then it is cut.
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  relay->requester->send_bytes(more);
  EXPECT_EQ(relay->joiner->read_bytes(more.size()), more);
  EXPECT_TRUE(TestServer::wait_until([&] { return counted(130000); }, 3s)) << text;
  // Neither end closes the relay, so the server exits only when the grace runs out, and it still
  // exits with 0.
  EXPECT_EQ(server.process->wait_exit(10s), 0) << server.process->err();
  EXPECT_TRUE(relay->requester->closed_by_peer(2s));
  const std::string log = server.process->err();
  const auto cut = lines_with(log, {"event=relay_ended ", "reason=cut"});
  ASSERT_EQ(cut.size(), 1u) << log;
  // The spaces around the two fields make the numbers match as a whole. They include the 30000
  // bytes sent after the signal, so the log line agrees with the last scrape.
  EXPECT_NE(cut[0].find(" bytes_up=130000 bytes_down=40000 "), std::string::npos) << cut[0];
  std::smatch started;
  ASSERT_TRUE(std::regex_search(log, started, std::regex(R"(event=relay_started token=([0-9a-f]{8}))")));
  EXPECT_NE(cut[0].find("token=" + started[1].str()), std::string::npos) << cut[0];
  EXPECT_NE(log.find("event=stopped relays_cut=1"), std::string::npos) << log;
}

// Three kinds of connection must end with a closure alert on a stop: registered, still undecided,
// and relayed. The relay is finished by its two ends inside the grace, so it has to be logged as
// completed and none may be counted as cut.
TEST_F(OperationsTest, AStopEndsSessionsCleanlyAndARelayThatCompletesInTheGraceIsCompleted) {
  auto env = tls_env();
  env.erase(env.begin());  // no relay key: the relay helper presents none
  env.insert(env.end(), {"ZANTVELK_GRACE=20", "ZANTVELK_LOG=info"});
  auto server = start_server({"--listen", "127.0.0.1:0"}, env);
  ASSERT_NE(server.port, 0);
  Scenario<TlsClient> velks{server.port};
  auto relay = open_relay(velks);
  ASSERT_TRUE(relay);
  // A second Velk registered, and one waiting with its first message half sent.
  TestKey other;
  TlsClient registered("127.0.0.1", server.port);
  ASSERT_TRUE(registered.send_packet(Packet{other.register_message()}));
  ASSERT_TRUE(next_of<msg::RegisterAck>(registered));
  TlsClient undecided("127.0.0.1", server.port);
  ASSERT_TRUE(undecided.ok());
  // Two bytes are too few for a whole message, so the server is left waiting in the middle of the
  // first frame when the signal comes.
  ASSERT_TRUE(undecided.send_bytes({0, 0}));

  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  // A planned end: the closure alert, not a stream cut short.
  EXPECT_TRUE(velks.online->ended_with_alert(5s));
  EXPECT_TRUE(registered.ended_with_alert(5s));
  EXPECT_TRUE(undecided.ended_with_alert(5s));

  const std::vector<std::uint8_t> bytes(20000, 9);
  relay->requester->send_bytes(bytes);
  EXPECT_EQ(relay->joiner->read_bytes(bytes.size()), bytes);
  relay->requester->shutdown_send();
  relay->joiner->shutdown_send();
  EXPECT_TRUE(relay->requester->ended_with_alert(5s));
  EXPECT_TRUE(relay->joiner->ended_with_alert(5s));
  EXPECT_EQ(server.process->wait_exit(10s), 0) << server.process->err();
  const std::string log = server.process->err();
  const auto ended = lines_with(log, {"event=relay_ended ", " bytes_up=20000 "});
  ASSERT_EQ(ended.size(), 1u) << log;
  // The reason must be the last field of the line; a field added after it would fail this check.
  EXPECT_TRUE(ended[0].ends_with(" reason=completed")) << ended[0];
  EXPECT_NE(log.find("event=stopped relays_cut=0"), std::string::npos) << log;
  // Two registrations end with the stop: the relay's target and the second Velk. The undecided
  // connection never registered and therefore has no such line.
  EXPECT_EQ(lines_with(log, {"event=registration_ended ", "reason=stopped"}).size(), 2u) << log;
}

TEST_F(OperationsTest, AStopEndsPlainSessionsWithAnOrderlyClose) {
  // The grace is what gives an orderly stop at all; without it SIGTERM would end the process on
  // the spot.
  auto server = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_GRACE=5"});
  ASSERT_NE(server.port, 0);
  TestKey key;
  RawClient registered("127.0.0.1", server.port);
  ASSERT_TRUE(registered.send_packet(Packet{key.register_message()}));
  ASSERT_TRUE(next_of<msg::RegisterAck>(registered));
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  EXPECT_TRUE(registered.ended_cleanly(5s));  // a FIN, not a reset
  EXPECT_EQ(server.process->wait_exit(10s), 0) << server.process->err();
}

// Makes two handshakes fail for different reasons and checks that the log and the metrics keep
// them apart.
TEST_F(OperationsTest, FailedHandshakesTellThePeerAndOpenSslsReason) {
  auto env = tls_env();
  env.push_back("ZANTVELK_LOG=info");
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0"}, env, metrics_port);
  ASSERT_NE(server.port, 0);
  {
    RawClient plain("127.0.0.1", server.port);  // a Velk without --tls
    plain.send_packet(Packet{msg::KeepAlive{}});
    EXPECT_TRUE(plain.closed_by_peer(3s));
  }
  // Only suites with RSA key exchange, which a P-256 identity cannot serve.
  EXPECT_FALSE(handshake_offering(server.port, "AES256-GCM-SHA384:AES128-SHA"));
  auto has = [&](const std::string& needle) { return server.process->err().find(needle) != std::string::npos; };
  // Failures are gathered and written with a short delay, so both kinds are waited for before the
  // log is read.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return has("kind=not_tls count=") && has("kind=no_shared_cipher count="); }, 5s))
      << server.process->err();
  const std::string log = server.process->err();
  // Each kind has failed once, so count is 1 and the most frequent address is shown with 1 after
  // the star. The reason may be quoted or bare; the two that are expected hold spaces and come in
  // quotes.
  const std::regex line(
      R"(level=info event=tls_handshake_failed kind=(\w+) count=1 reason=("[^"]+"|\S+) )"
      R"(peer=127\.0\.0\.1:\d+ top=127\.0\.0\.1\*1$)");
  // Keyed by kind because the order of the two lines does not matter. A kind that is missing reads
  // as an empty string below and fails the comparison.
  std::map<std::string, std::string> reasons;
  for (const auto& l : lines_with(log, {"event=tls_handshake_failed "})) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(l, m, line)) << l;
    reasons[m[1]] = m[2];
  }
  EXPECT_EQ(reasons["not_tls"], "\"wrong version number\"") << log;
  EXPECT_EQ(reasons["no_shared_cipher"], "\"no shared cipher\"") << log;
  // An OpenSSL error printed whole begins with "error:", so this makes sure that only the readable
  // reason was logged.
  EXPECT_EQ(log.find("reason=error"), std::string::npos) << log;

  auto reply = http_get(*server.metrics, "/metrics");
  ASSERT_TRUE(reply);
  // The total is the sum of the two reasons checked below it, one each.
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_tls_handshakes_total{result="failed"})"), 2);
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_tls_handshake_failures_total{reason="not_tls"})"), 1);
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_tls_handshake_failures_total{reason="no_shared_cipher"})"), 1);
}

// Fills the places one address may hold, then opens one connection more. The clients in held must
// stay alive to the end, since a closed one would free a place and the next connection would be
// admitted.
TEST_F(OperationsTest, AnAdmissionRefusalNamesTheAddressAtWarn) {
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_LOG=warn"}, metrics_port);
  ASSERT_NE(server.port, 0);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<RawClient>("127.0.0.1", server.port));
  std::string text;
  // All 64 admitted before the next one comes, so that it is the one refused.
  EXPECT_TRUE(TestServer::wait_until(
      [&] {
        auto reply = http_get(*server.metrics, "/metrics");
        if (reply) text = reply->body;
        // The scrapes come from the same address but use the metrics port. They do not add to this
        // number, so it can stand at exactly 64.
        return reply && sample_value(text, "zantvelk_connections_open") == 64;
      },
      5s))
      << text;
  RawClient refused("127.0.0.1", server.port);
  EXPECT_TRUE(refused.closed_by_peer(3s));
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return server.process->err().find("event=admission_refused") != std::string::npos; }, 5s));
  const auto lines = lines_with(server.process->err(), {"event=admission_refused"});
  ASSERT_EQ(lines.size(), 1u) << server.process->err();
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(level=warn event=admission_refused limit=address count=1 )"
                           R"(peer=127\.0\.0\.1:\d+ top=127\.0\.0\.1\*1$)")))
      << lines[0];
  auto reply = http_get(*server.metrics, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_admission_refused_total{limit="address"})"), 1);
  // The refused connection is counted here too: 64 admitted and one refused make 65.
  EXPECT_EQ(sample_value(reply->body, "zantvelk_connections_accepted_total"), 65);
}

// Sends six connection requests in a row and checks that the limit holds, without relying on how
// fast the machine is.
TEST_F(OperationsTest, TheRequestRateOfTheEnvironmentHoldsAndIsCountedAndLogged) {
  const auto metrics_port = free_port();
  // One connection request a second per address, bursts of two.
  auto server = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_LOG=info", "ZANTVELK_REQUEST_RATE=1,100"},
                             metrics_port);
  ASSERT_NE(server.port, 0);
  TestKey key;
  RawClient velk("127.0.0.1", server.port);
  ASSERT_TRUE(velk.send_packet(Packet{key.register_message()}));
  ASSERT_TRUE(read_kind<msg::RegisterAck>(velk, 5s));
  // The clock starts before the first request, so the time measured is never shorter than the time
  // in which the allowance could refill.
  const auto started = std::chrono::steady_clock::now();
  int accepted = 0, refused = 0;
  for (int i = 0; i < 6; ++i) {
    RawClient c("127.0.0.1", server.port);
    c.send_packet(Packet{msg::ConnectRequest{key.id(), ""}});
    auto p = c.read_packet(5s);
    ASSERT_TRUE(p.has_value()) << i;
    if (auto* e = std::get_if<msg::ServerError>(&*p)) {
      // A requester over the rate hears this general text; that a rate limit was the cause is told
      // only in the log and the metrics.
      EXPECT_EQ(e->text, "target peer unreachable");
      ++refused;
    } else {
      EXPECT_TRUE(std::holds_alternative<msg::ConnectAccepted>(*p));
      ++accepted;
    }
  }
  const double lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(accepted, 2);
  // Two requests pass at once and about one more for each second of the loop; the last 1 covers a
  // started second. A loop of 0.3 seconds allows at most 2 + 0 + 1 = 3, one of 2.4 seconds at most
  // 2 + 2 + 1 = 5.
  EXPECT_LE(accepted, 2 + static_cast<int>(lasted) + 1);
  ASSERT_GE(refused, 1);
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return server.process->err().find("event=request_rate_limited") != std::string::npos; }, 5s));
  const auto start = lines_with(server.process->err(), {"event=start "});
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NE(start[0].find(" request_rate=1,100 "), std::string::npos) << start[0];
  const auto limited = lines_with(server.process->err(), {"event=request_rate_limited"});
  // Refusals are summed up over time, so their number may be spread over several lines. The log is
  // only asked for at least one, and the exact number is taken from the metric below.
  ASSERT_FALSE(limited.empty());
  EXPECT_TRUE(std::regex_search(limited[0], std::regex(R"(level=warn event=request_rate_limited count=\d+ reason=connect peer=127\.0\.0\.1:\d+ top=127\.0\.0\.1\*\d+$)")))
      << limited[0];
  auto reply = http_get(*server.metrics, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_rate_limited_total{request="connect"})"), refused);
  EXPECT_EQ(sample_value(reply->body, R"(zantvelk_rate_limited_total{request="wake"})"), 0);
}

// Takes one server through a good reload and a failed one, and follows the counters, the expiry
// time and the log through both.
TEST_F(OperationsTest, ReloadsAreCountedAndAFailedOneSaysWhy) {
  auto env = tls_env();
  env.insert(env.end(), {"ZANTVELK_GRACE=5", "ZANTVELK_LOG=info"});
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0"}, env, metrics_port);
  ASSERT_NE(server.port, 0);
  std::string text;
  auto scrape = [&] {
    auto reply = http_get(*server.metrics, "/metrics");
    // A failed scrape empties the page, so values read after it are -1 and not those of an older
    // page.
    text = reply ? reply->body : "";
    return reply.has_value();
  };
  auto value = [&](const std::string& series) { return sample_value(text, series).value_or(-1); };
  const double now = static_cast<double>(std::time(nullptr));
  const std::string expiry = "zantvelk_tls_certificate_expiry_timestamp_seconds";
  ASSERT_TRUE(scrape());
  EXPECT_NEAR(value(expiry), now + 30 * 86400.0, 600);

  // A renewed certificate, valid for longer: the expiry follows it.
  auto renewed = make_certificate(dir_.path().string(), "renewed.example", nullptr, {}, 90);
  ASSERT_TRUE(renewed);
  auto archive = export_pkcs12(dir_.path().string(), "renewed", *renewed, TLS_PASS);
  ASSERT_TRUE(archive);
  std::filesystem::copy_file(*archive, pfx_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return scrape() && value(R"(zantvelk_tls_reloads_total{result="ok"})") == 1; }, 10s))
      << text;
  // The expiry moves from 30 days (2592000 seconds) to 90 days (7776000 seconds) after now. The
  // margin of ten minutes covers the time between reading the clock and making the certificate.
  EXPECT_NEAR(value(expiry), now + 90 * 86400.0, 600);

  // A broken one: the old identity stays, and the log says why.
  std::ofstream(pfx_, std::ios::trunc) << "not an archive";
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return scrape() && value(R"(zantvelk_tls_reloads_total{result="failed"})") == 1; }, 10s))
      << text;
  // The expiry describes the identity in use, so a failed reload must leave it where the good one
  // put it.
  EXPECT_NEAR(value(expiry), now + 90 * 86400.0, 600);
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return server.process->err().find("event=tls_reload_failed") != std::string::npos; }, 5s));
  const auto failed = lines_with(server.process->err(), {"event=tls_reload_failed"});
  ASSERT_EQ(failed.size(), 1u) << server.process->err();
  EXPECT_TRUE(std::regex_search(
      failed[0], std::regex(R"(level=warn event=tls_reload_failed path=\S+ reason="invalid PKCS#12 identity: [^"]+"$)")))
      << failed[0];
  // Still the one line of the good reload: the failed one must not be reported as a success as
  // well.
  EXPECT_EQ(lines_with(server.process->err(), {"event=tls_reloaded "}).size(), 1u);
}

// Starts the server twice: once with JOURNAL_STREAM naming its real standard error, and once with
// a value that does not match it. Only in the first case may the lines carry the priority prefix.
TEST_F(OperationsTest, UnderTheJournalEachLineCarriesItsPriority) {
  // JOURNAL_STREAM names the stream standard error is, as systemd sets it.
  const std::string wrap =
      "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) && export JOURNAL_STREAM && exec \"$0\" \"$@\"";
  auto env = clean_environment();
  // A grace of 0 still installs the signal handling, so SIGTERM leads to exit code 0 and the
  // closing log lines, but leaves relays no time.
  env.insert(env.end(), {"ZANTVELK_LOG=info", "ZANTVELK_GRACE=0"});
  // The shell takes the first argument after its command as $0, so the binary is $0 and the listen
  // option is in $@. It works out the device and inode of standard error, which only the started
  // process can know, and then replaces itself by exec. The process ID thus stays the same, and
  // the signal below reaches the server and not a shell around it.
  Process journal("/bin/sh", {"-c", wrap, ZV_SERVER_BIN, "--listen", "127.0.0.1:0"}, env);
  ASSERT_TRUE(journal.wait_for_stdout_line(20s)) << journal.err();
  ::kill(journal.pid(), SIGTERM);
  EXPECT_EQ(journal.wait_exit(10s), 0) << journal.err();
  const std::string log = journal.err();
  std::istringstream lines(log);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // 6 is the syslog priority for information, and this quiet run logs nothing above that level.
    EXPECT_TRUE(line.starts_with("<6>ts=")) << line;
  }
  EXPECT_GE(count, 3u) << log;  // start, stopping, stopped
  EXPECT_NE(log.find("<6>ts="), std::string::npos);

  // A JOURNAL_STREAM inherited from elsewhere (standard error is not that stream): no prefix.
  env.push_back("JOURNAL_STREAM=1:2");
  Process elsewhere(ZV_SERVER_BIN, {"--listen", "127.0.0.1:0"}, env);
  ASSERT_TRUE(elsewhere.wait_for_stdout_line(20s)) << elsewhere.err();
  ::kill(elsewhere.pid(), SIGTERM);
  EXPECT_EQ(elsewhere.wait_exit(10s), 0);
  EXPECT_TRUE(elsewhere.err().starts_with("ts=")) << elsewhere.err();
}

// Checks that each log line about a turned-away client names the peer and the cause at the right
// level, and that a replaced registration links the old entry to the new one. The relay key comes
// from the command line here, not from the environment.
TEST_F(OperationsTest, RefusalsOtherProtocolsAndAReplacedRegistrationSayWhoAndWhy) {
  const auto metrics_port = free_port();
  auto server = start_server({"--listen", "127.0.0.1:0", "--key", RELAY_KEY}, {"ZANTVELK_LOG=debug"}, metrics_port);
  ASSERT_NE(server.port, 0);
  TestKey key;
  const std::string id = std::to_string(key.id());
  {
    RawClient c("127.0.0.1", server.port);
    c.send_packet(Packet{key.register_message(std::nullopt, "not-the-key")});
    EXPECT_EQ(refusal_of(c), "invalid relay access key");
  }
  {
    RawClient c("127.0.0.1", server.port);
    c.send_packet(Packet{msg::ConnectRequest{123456789, RELAY_KEY}});
    EXPECT_EQ(refusal_of(c), "target Velk ID is offline");
  }
  {
    RawClient c("127.0.0.1", server.port);
    c.send_packet(Packet{msg::KeepAlive{}});
    EXPECT_EQ(refusal_of(c), "unexpected initial message");
  }
  // Another protocol on the plain port: closed as any frame refused at its prefix.
  for (const std::string& request :
       {std::string("GET /metrics HTTP/1.1\r\nHost: relay\r\n\r\n"),
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)}) {
    // The second request was built with an explicit length because it holds zero bytes; without
    // the length it would end after its first four.
    RawClient c("127.0.0.1", server.port);
    c.send_bytes(std::vector<std::uint8_t>(request.begin(), request.end()));
    EXPECT_TRUE(c.closed_by_peer(3s));
  }
  // The same key registered twice: the second takes the entry; the first stays connected.
  // (The second is signed a second later: one of the same second would be a replay.)
  const auto now = static_cast<std::uint64_t>(std::time(nullptr));
  RawClient first("127.0.0.1", server.port);
  ASSERT_TRUE(first.send_packet(Packet{key.register_message(now, RELAY_KEY)}));
  ASSERT_TRUE(next_of<msg::RegisterAck>(first));
  RawClient second("127.0.0.1", server.port);
  ASSERT_TRUE(second.send_packet(Packet{key.register_message(now + 1, RELAY_KEY)}));
  ASSERT_TRUE(next_of<msg::RegisterAck>(second));
  ASSERT_TRUE(first.send_packet(Packet{msg::KeepAlive{}}));
  EXPECT_TRUE(next_of<msg::KeepAlive>(first));  // still served

  std::string text;
  auto value = [&](const std::string& series) { return sample_value(text, series).value_or(-1); };
  EXPECT_TRUE(TestServer::wait_until(
      [&] {
        auto reply = http_get(*server.metrics, "/metrics");
        text = reply ? reply->body : "";
        // The TLS opening is sent after the HTTP request, so its count is the last to arrive and
        // shows that the page is ready for the other checks.
        return value(R"(zantvelk_foreign_protocol_total{protocol="tls"})") == 1;
      },
      5s))
      << text;
  EXPECT_EQ(value(R"(zantvelk_foreign_protocol_total{protocol="http"})"), 1);
  EXPECT_EQ(value("zantvelk_registrations_replaced_total"), 1);
  EXPECT_EQ(value("zantvelk_velks_online"), 1);  // one entry, though two sessions are connected

  auto has = [&](const std::string& needle) { return server.process->err().find(needle) != std::string::npos; };
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return has("event=foreign_protocol protocol=http") && has("event=foreign_protocol protocol=tls"); }, 5s))
      << server.process->err();
  const std::string log = server.process->err();
  const std::vector<std::string> expected{
      "level=warn event=refused road=registration velk=" + id + " peer=127.0.0.1:",
      "level=info event=refused road=brokering target=123456789 peer=127.0.0.1:",
      "level=warn event=refused road=none peer=127.0.0.1:",
      "level=debug event=foreign_protocol protocol=http count=1 peer=127.0.0.1:",
      "level=debug event=foreign_protocol protocol=tls count=1 peer=127.0.0.1:",
      "level=info event=registration_replaced velk=" + id + " gen=",
  };
  // The levels are part of what is checked: a wrong key and a wrong first message are warnings, an
  // offline target is ordinary information, and foreign protocols show only at debug.
  for (const auto& line : expected) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  std::smatch replaced;
  ASSERT_TRUE(std::regex_search(log, replaced, std::regex(R"(event=registration_replaced velk=\d+ gen=(\d+) by_gen=(\d+))")));
  EXPECT_NE(log.find("event=registered velk=" + id + " peer=127.0.0.1:" ), std::string::npos);
  // The space before gen= keeps this search from matching by_gen=. The number of the new
  // registration must therefore also appear in a line of its own, not only where it replaces the
  // old one.
  EXPECT_NE(log.find(" gen=" + replaced[2].str()), std::string::npos);
  // Compared as numbers, because as text "9" would come after "10". A later registration must have
  // the higher number.
  EXPECT_LT(std::stoull(replaced[1]), std::stoull(replaced[2]));
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(event=foreign_protocol protocol=http count=1 peer=127\.0\.0\.1:\d+ top=127\.0\.0\.1\*1)")));
}

}  // namespace
}  // namespace zantvelk::test
