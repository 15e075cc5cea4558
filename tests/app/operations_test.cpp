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
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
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

// The debug log test searches the log for both texts, as written and in upper case, so they are
// spelled in a way no ordinary log line would contain.
const std::string RELAY_KEY = "Rk-5ecret-f0r-the-relay";
const std::string TLS_PASS = "Tp-pa55word-0f-the-archive";
const auto LOOPBACK = asio::ip::address_v4::loopback();

// A loopback port free for TCP and UDP right now.
std::uint16_t free_port() {
  // The kernel picks a TCP port by binding to port 0, and the same number is then tried for UDP.
  // When UDP has it taken, another round starts, up to 20 in all. Both probes are closed on
  // return, so nothing holds the port for the caller.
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
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with port 0.
  return 0;
}

// True when this process can bind `port` on loopback for TCP and UDP now.
bool can_bind(std::uint16_t port) {
  asio::io_context io;
  boost::system::error_code ec;
  tcp::acceptor tcp_probe(io);
  tcp_probe.open(tcp::v4(), ec);
  // Connections the server has closed can linger in TIME_WAIT on this port. Without address reuse
  // they would make the bind fail although no listener is left, and the port would look occupied.
  if (!ec) tcp_probe.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) tcp_probe.bind(tcp::endpoint(LOOPBACK, port), ec);
  if (!ec) tcp_probe.listen(1, ec);
  // Each TCP step runs only when the one before it succeeded, so `ec` still holds the first
  // failure here.
  if (ec) return false;
  udp::socket udp_probe(io, udp::v4());
  udp_probe.bind(udp::endpoint(LOOPBACK, port), ec);
  return !ec;
}

// Gives two lower-case digits per byte, high half first: 0xa7 yields 'a' from 0xa7 >> 4 = 10 and
// '7' from 0xa7 & 0xf = 7. A 16-byte token therefore becomes 32 characters.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += DIGITS[b >> 4];
    out += DIGITS[b & 0xf];
  }
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads frames until one of type T arrives (others skipped), or nothing.
template <class T, class Client>
std::optional<T> next_of(Client& c, std::chrono::milliseconds limit = 3s) {
  // The deadline is fixed once, so skipped frames use up the same time budget instead of each
  // starting a new one.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    auto p = c.read_packet(left);
    // A read that gives nothing ends the search at once, even when time is left.
    if (!p) return std::nullopt;
    if (auto* m = std::get_if<T>(&*p)) return *m;
  }
  return std::nullopt;
}

template <class Client>
std::string refusal_of(Client& c) {
  // When no ServerError comes within the default 3 seconds the result is an empty text, so the
  // caller's comparison fails and shows what was missing.
  auto e = next_of<msg::ServerError>(c);
  return e ? e->text : "";
}

// A bare UDP client that writes the datagram layout by hand. The socket is never bound explicitly:
// the kernel assigns its port at the first send and keeps it, so everything the server sends to
// this member arrives on the same descriptor. Two instances therefore look like two different
// members.
class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t server_port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(server_port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  UdpPeer(const UdpPeer&) = delete;
  void send(std::uint8_t type, const SessionToken& token, const std::vector<std::uint8_t>& body = {}) {
    // The header takes 21 bytes: 4 of magic, 1 of type and 16 of token, with the body from offset
    // 21. A body of {1, 2, 3} makes a datagram of 24 bytes.
    std::vector<std::uint8_t> d(21 + body.size());
    std::memcpy(d.data(), "ZANT", 4);
    d[4] = type;
    std::copy(token.begin(), token.end(), d.begin() + 5);
    std::copy(body.begin(), body.end(), d.begin() + 21);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }
  std::optional<std::vector<std::uint8_t>> receive(std::chrono::milliseconds limit = 1s) {
    pollfd p{fd_, POLLIN, 0};
    // Waiting in poll first bounds the receive; a datagram that never comes yields nothing after
    // `limit` instead of blocking the test.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than any UDP payload, so recv cannot cut a datagram short.
    std::vector<std::uint8_t> buf(65536);
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    // Only a negative result is a failure. An empty datagram gives n = 0 and is returned as an
    // empty vector, distinct from no datagram.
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
  // Stays 0 until the banner has been parsed, which is why the tests check it before they connect.
  std::uint16_t port = 0;
  // Set only when the caller asked for a metrics port.
  std::optional<tcp::endpoint> metrics;
  std::string banner;
};

// Starts the binary with `args`, the clean environment plus `env`, and waits
// for its banner.
Server start_server(std::vector<std::string> args, const std::vector<std::string>& env,
                    std::optional<std::uint16_t> metrics_port = std::nullopt) {
  Server s;
  auto all = clean_environment();
  all.insert(all.end(), env.begin(), env.end());
  if (metrics_port) {
    all.push_back("ZANTVELK_METRICS=127.0.0.1:" + std::to_string(*metrics_port));
    s.metrics = tcp::endpoint(LOOPBACK, *metrics_port);
  }
  s.process = std::make_unique<Process>(ZV_SERVER_BIN, args, all);
  // EXPECT is used here because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a Server.
  EXPECT_TRUE(s.process->started()) << s.process->start_error();
  auto banner = s.process->wait_for_stdout_line(20s);
  EXPECT_TRUE(banner) << s.process->err();
  if (!banner) return s;
  s.banner = *banner;
  // The tests mostly listen on port 0 and let the kernel choose, so the banner is where the real
  // port is learned.
  const std::regex port(R"(listening on 127\.0\.0\.1:(\d+) )");
  std::smatch m;
  if (std::regex_search(s.banner, m, port)) s.port = static_cast<std::uint16_t>(std::stoul(m[1]));
  EXPECT_NE(s.port, 0) << s.banner;
  return s;
}

// What a scenario leaves for the checks.
struct Trail {
  std::vector<std::string> secrets;  // texts the log must never hold
  std::size_t relayed_bytes = 0;     // through the TCP relay, both ways
  // Set by the last statement of the scenario. A failed ASSERT inside run() leaves only run(), not
  // the test that called it, so each caller must check this flag before relying on the rest.
  bool ok = false;
};

// Every road once over TLS with a relay key: registrations (one good, one with a
// wrong key), refusals, a brokering answered both ways, a UDP session with data
// both ways and a discovery, a TLS relay carried to its end, a presence query.
// The registered Velk stays online.
template <class Client>
struct Scenario {
  explicit Scenario(std::uint16_t server_port) : port(server_port) {}
  std::uint16_t port;
  // Held beyond run() on purpose: the metrics test expects exactly this one connection to be open
  // afterwards, and the log test closes it to see the registration end.
  std::unique_ptr<Client> online;  // the target's registered connection
  TestKey target;
  Trail trail;

  // Each call opens a new connection and, with TlsClient, a new handshake, so an added call
  // changes the handshake count the metrics test expects.
  std::unique_ptr<Client> connect() { return std::make_unique<Client>("127.0.0.1", port); }

  void run() {
    trail.secrets = {RELAY_KEY, TLS_PASS};
    // A Velk comes online with the key.
    online = connect();
    const msg::Register reg = target.register_message(std::nullopt, RELAY_KEY);
    // Signatures and the token are recorded in the lower-case form hex() gives; the log check adds
    // the upper-case form itself.
    trail.secrets.push_back(hex(reg.signature));
    ASSERT_TRUE(online->send_packet(Packet{reg}));
    ASSERT_TRUE(next_of<msg::RegisterAck>(*online));

    // Refusals: a wrong key on a registration, a wrong first message, an offline target.
    {
      // A separate key keeps the refused registration apart from the target that is online.
      TestKey other;
      auto c = connect();
      const msg::Register bad = other.register_message(std::nullopt, "not-the-key");
      trail.secrets.push_back(hex(bad.signature));
      c->send_packet(Packet{bad});
      EXPECT_EQ(refusal_of(*c), "invalid relay access key");
    }
    {
      auto c = connect();
      c->send_packet(Packet{msg::KeepAlive{}});
      EXPECT_EQ(refusal_of(*c), "unexpected initial message");
    }
    {
      auto c = connect();
      // No client here registers this ID. The metrics test expects this one request to count
      // twice, as a refusal and as a brokering with an offline target.
      c->send_packet(Packet{msg::ConnectRequest{123456789, RELAY_KEY}});
      EXPECT_EQ(refusal_of(*c), "target Velk ID is offline");
    }

    // A brokering answered both ways.
    auto requester = connect();
    // This connection stays open after the brokering, since the fallback relay further down is
    // requested on it and then runs over it.
    requester->send_packet(Packet{msg::ConnectRequest{target.id(), RELAY_KEY}});
    auto accepted = next_of<msg::ConnectAccepted>(*requester);
    ASSERT_TRUE(accepted);
    const SessionToken token = accepted->token;
    trail.secrets.push_back(hex(token));
    ASSERT_TRUE(next_of<msg::IncomingConnection>(*online));
    // Each report must reach the other side as PeerCandidates before the next step is taken, which
    // fixes the order of events without any sleeping.
    requester->send_packet(Packet{msg::CandidateReport{token, "10.0.0.1:1", "10.0.0.1:2"}});
    ASSERT_TRUE(next_of<msg::PeerCandidates>(*online));
    online->send_packet(Packet{msg::CandidateReport{token, "10.0.0.2:1", "10.0.0.2:2"}});
    ASSERT_TRUE(next_of<msg::PeerCandidates>(*requester));

    // The UDP relay with that token, data both ways, and one discovery.
    {
      // Both join with the token of the brokering. Waiting for each acknowledgement ensures that
      // the server has both members before any data is sent.
      UdpPeer a(port), b(port);
      a.send(5, token);
      ASSERT_TRUE(a.receive());  // UdpJoinAck
      b.send(5, token);
      ASSERT_TRUE(b.receive());
      a.send(7, token, {1, 2, 3});
      // The receiver gets the bare payload without the 21-byte header. The 3 bytes here and the 2
      // sent back are the 5 UDP bytes and 2 forwarded datagrams the metrics test expects.
      EXPECT_EQ(b.receive(), (std::vector<std::uint8_t>{1, 2, 3}));
      b.send(7, token, {4, 5});
      EXPECT_EQ(a.receive(), (std::vector<std::uint8_t>{4, 5}));
      a.send(1, SessionToken{});
      EXPECT_TRUE(a.receive());  // UdpDiscoverReply
    }

    // The fallback relay, carried to its end by both sides.
    requester->send_packet(Packet{msg::FallbackRelayRequest{token}});
    auto invite = next_of<msg::RelayInvite>(*online);
    ASSERT_TRUE(invite);
    // The target joins over a connection of its own, so its registered one remains free for
    // control messages. After RelayReady both relay connections carry raw bytes instead of
    // packets.
    auto joiner = connect();
    joiner->send_packet(Packet{msg::RelayJoin{invite->token, RELAY_KEY}});
    ASSERT_TRUE(next_of<msg::RelayReady>(*joiner));
    ASSERT_TRUE(next_of<msg::RelayReady>(*requester));
    // Different lengths and fill values make swapped or mixed directions visible. Together they
    // are the 4000 relayed bytes expected in the metrics.
    const std::vector<std::uint8_t> up(3000, 0x55), down(1000, 0x66);
    requester->send_bytes(up);
    EXPECT_EQ(joiner->read_bytes(up.size()), up);
    joiner->send_bytes(down);
    EXPECT_EQ(requester->read_bytes(down.size()), down);
    // Both sides end their sending before either waits for the close, so the relay finishes in
    // both directions and counts as completed rather than failed.
    requester->shutdown_send();
    joiner->shutdown_send();
    EXPECT_TRUE(requester->closed_by_peer(3s));
    EXPECT_TRUE(joiner->closed_by_peer(3s));
    trail.relayed_bytes = up.size() + down.size();

    // A presence query.
    {
      auto c = connect();
      // Asks for one ID that is online and one that is not; the reply must name only the first.
      c->send_packet(Packet{msg::PresenceQuery{{target.id(), 123456789}, RELAY_KEY}});
      auto reply = next_of<msg::PresenceReply>(*c);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->velk_ids, std::vector<VelkId>{target.id()});
    }
    trail.ok = true;
  }
};

// A registered target and a relay to it over plain TCP, ready to carry bytes.
struct OpenRelay {
  std::unique_ptr<RawClient> requester;
  std::unique_ptr<RawClient> joiner;
};

// Takes the brokering and fallback steps of Scenario::run() without its refusals, UDP session and
// presence query, for servers started without a relay key. The first step whose answer is missing
// ends it with nothing. The target's connection is left in `velks`, which the caller must keep for
// as long as the target should stay online.
std::optional<OpenRelay> open_relay(Scenario<RawClient>& velks) {
  velks.online = velks.connect();
  if (!velks.online->send_packet(Packet{velks.target.register_message()})) return std::nullopt;
  if (!next_of<msg::RegisterAck>(*velks.online)) return std::nullopt;
  OpenRelay relay;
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
  // Joins with the token of the accepted brokering, whereas Scenario::run() takes it from the
  // invite.
  relay.joiner->send_packet(Packet{msg::RelayJoin{accepted->token, ""}});
  if (!next_of<msg::RelayReady>(*relay.joiner) || !next_of<msg::RelayReady>(*relay.requester)) return std::nullopt;
  return relay;
}

// Gives each test its own directory with a PKCS#12 archive at a fixed path. The server is told
// that path, so a test can change the identity by overwriting the file.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = make_certificate(dir_.path().string(), "first.example");
    ASSERT_TRUE(id);
    auto archive = export_pkcs12(dir_.path().string(), "first", *id, TLS_PASS);
    ASSERT_TRUE(archive);
    pfx_ = dir_.file("server.p12");
    std::filesystem::copy_file(*archive, pfx_);
  }

  std::vector<std::string> tls_env() const {
    return {"ZANTVELK_RELAY_KEY=" + RELAY_KEY, "ZANTVELK_TLS_PFX=" + pfx_, "ZANTVELK_TLS_PASS=" + TLS_PASS};
  }

  // The subject line of the certificate a new handshake presents.
  std::string presented_subject(std::uint16_t port) {
    // Empty input makes s_client finish after the handshake, and the second openssl prints the
    // subject. A failed handshake leaves no certificate, so the result then names no host and a
    // search in it finds nothing.
    const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                            " </dev/null 2>/dev/null | openssl x509 -noout -subject";
    auto r = run_process("/bin/sh", {"-c", cmd}, clean_environment(), 20s);
    return r.out;
  }

  TempDir dir_;
  std::string pfx_;
};

// Runs the whole scenario, refusals included, and expects not one byte on standard error. Then it
// checks that each signal still ends the process by its default action.
TEST_F(OperationsTest, UnsetTheServerStaysQuietAndSignalsKeepTheirDefaults) {
  auto server = start_server({"--listen", "127.0.0.1:0", "--tls-pfx", pfx_}, tls_env());
  ASSERT_NE(server.port, 0);
  Scenario<TlsClient> scenario{server.port};
  scenario.run();
  ASSERT_TRUE(scenario.trail.ok);
  EXPECT_EQ(server.process->err(), "");
  ::kill(server.process->pid(), SIGHUP);
  // A process ended by a signal is reported as 128 plus the signal's number, so SIGHUP, which is
  // 1, gives 129. A server that handled the signal and left by itself would report its own exit
  // code.
  EXPECT_EQ(server.process->wait_exit(10s), 128 + SIGHUP);
  EXPECT_EQ(server.process->err(), "");

  auto plain = start_server({"--listen", "127.0.0.1:0"}, {});
  ::kill(plain.process->pid(), SIGTERM);
  EXPECT_EQ(plain.process->wait_exit(10s), 128 + SIGTERM);
  // Variables that are present but have nothing after the '=' must behave as if they were not set.
  auto interrupted = start_server({"--listen", "127.0.0.1:0"}, {"ZANTVELK_LOG=", "ZANTVELK_GRACE="});
  ::kill(interrupted.process->pid(), SIGINT);
  EXPECT_EQ(interrupted.process->wait_exit(10s), 128 + SIGINT);
  EXPECT_EQ(interrupted.process->err(), "");
}

TEST_F(OperationsTest, BadValuesAreUsageErrors) {
  for (const std::string& env : {std::string("ZANTVELK_LOG=loud"), std::string("ZANTVELK_METRICS=nowhere"),
                                 std::string("ZANTVELK_GRACE=soon")}) {
    SCOPED_TRACE(env);
    auto all = clean_environment();
    all.push_back(env);
    auto r = run_process(ZV_SERVER_BIN, {"--listen", "127.0.0.1:0"}, all, 10s);
    EXPECT_EQ(r.exit_code, 2);
    // No banner may appear: the bad value has to be refused before the server announces that it is
    // listening.
    EXPECT_EQ(r.out, "");
    // For "ZANTVELK_LOG=loud" this is "ZANTVELK_LOG", and the error must begin with "invalid
    // ZANTVELK_LOG value '".
    const std::string name = env.substr(0, env.find('='));
    EXPECT_TRUE(r.err.starts_with("invalid " + name + " value '")) << r.err;
  }
}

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
    // These 64 bytes are not a TLS record, so the handshake fails and the server closes the
    // connection.
    RawClient plain("127.0.0.1", server.port);
    plain.send_bytes(std::vector<std::uint8_t>(64, 'x'));
    EXPECT_TRUE(plain.closed_by_peer(3s));
  }
  const std::string id = std::to_string(scenario.target.id());
  // Fetches standard error afresh on each call, since the log grows while the server runs.
  auto has = [&](const std::string& needle) { return server.process->err().find(needle) != std::string::npos; };
  EXPECT_TRUE(TestServer::wait_until([&] { return has("event=tls_handshake_failed"); }, 5s))
      << server.process->err();
  scenario.online.reset();  // the registered Velk leaves
  EXPECT_TRUE(TestServer::wait_until([&] { return has("event=registration_ended velk=" + id); }, 5s))
      << server.process->err();
  ::kill(server.process->pid(), SIGTERM);
  server.process->wait_exit(10s);
  // Read only after the process has ended, so no line can still be on its way.
  const std::string log = server.process->err();

  // Every line is logfmt with a time and a level.
  std::istringstream lines(log);
  // A value is either quoted, with backslash escapes, or bare, without spaces, quotes or '='. So
  // velk=123 passes bare, while a reason made of several words must be quoted.
  const std::regex shape(R"(^ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z level=(error|warn|info|debug) event=[a-z_]+( [a-z_]+=("([^"\\]|\\.)*"|[^ "=]+))*$)");
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // Without a minimum, an empty log would pass the loop above unchecked.
  EXPECT_GE(count, 10u);

  // The space that ends many of these texts makes the event name match as a whole, not as the
  // start of a longer name, and requires a field after it.
  for (const std::string& event : std::vector<std::string>{"event=start ", "event=registered velk=" + id, "event=refused ",
        "reason=\"invalid relay access key\"", "reason=\"unexpected initial message\"",
        "reason=\"target Velk ID is offline\"", "event=brokering ", "outcome=answered", "event=relay_started ",
        "event=relay_ended ", "event=udp_session_created ", "event=tls_handshake_failed ",
        "event=registration_ended velk=" + id}) {
    EXPECT_TRUE(log.find(event) != std::string::npos) << event << "\n" << log;
  }
  // The relay's start and end carry the same tag.
  std::smatch started, ended;
  ASSERT_TRUE(std::regex_search(log, started, std::regex(R"(event=relay_started .*token=([0-9a-f]{8}))")));
  ASSERT_TRUE(std::regex_search(log, ended, std::regex(R"(event=relay_ended .*token=([0-9a-f]{8}))")));
  EXPECT_EQ(started[1], ended[1]);
  for (const std::string& secret : scenario.trail.secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(upper(secret)), std::string::npos);
    // Hex signatures and tokens must not appear in part either. A token has 32 digits and its
    // first 16 are searched for, so the 8-digit tag in the relay lines is still allowed. The relay
    // key and the password are shorter than 32 and are checked only whole.
    if (secret.size() >= 32) {
      EXPECT_EQ(log.find(secret.substr(0, 16)), std::string::npos);
    }
  }
}

TEST_F(OperationsTest, MetricsMatchTheScenarioAndPassPromtool) {
  // Chosen beforehand because start_server() reads only the main port from the banner.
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
  // A series that is missing reads as -1, so it cannot pass for one whose value is 0. The lambda
  // refers to `text`, so it works on the latest scrape.
  auto value = [&](const std::string& series) { return sample_value(text, series).value_or(-1); };
  // Connections end on their own workers: wait until only the registered one is left.
  EXPECT_TRUE(TestServer::wait_until(
      [&] {
        auto reply = http_get(*server.metrics, "/metrics");
        if (!reply) return false;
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
  // Each number follows from one run of the scenario. The wrong key counts as a registration
  // result and as a refusal. All relay traffic went over TLS, so the plain TCP figure stays 0. The
  // one failed handshake comes from the 64 stray bytes above. A step added to the scenario has to
  // be added here too.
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
  // Asking for more than 0 also fails when the series is missing, since that reads as -1.
  EXPECT_GT(value("process_resident_memory_bytes"), 0);
  EXPECT_GT(value("process_open_fds"), 0);
}

// With a grace period set, SIGTERM must release the ports at once while the old process lives on
// for its open relay. A second server takes over the port in the meantime, and the first exits
// when the relay is done.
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
  requester->send_bytes(first);
  // Bytes that arrive before the signal prove that the relay was really running when the shutdown
  // began.
  EXPECT_EQ(joiner->read_bytes(first.size()), first);

  const auto signalled = Clock::now();
  ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
  // The listener and the UDP socket go at once: another instance can bind.
  EXPECT_TRUE(TestServer::wait_until([&] { return can_bind(server.port); }, 1s));
  EXPECT_LT(Clock::now() - signalled, 1s);
  auto successor = start_server({"--listen", "127.0.0.1:" + std::to_string(server.port)}, {});
  EXPECT_EQ(successor.port, server.port) << successor.process->err();
  // The registered session ends, and health says the accept loop is gone.
  EXPECT_TRUE(velks.online->closed_by_peer(3s));
  auto health = http_get(*server.metrics, "/healthz");
  // The metrics endpoint may already be gone at this point, so no answer is accepted, but an
  // answer must be 503.
  if (health) {
    EXPECT_EQ(health->status, 503);
  }

  // The relay in flight carries the rest of its bytes both ways.
  joiner->send_bytes(second);
  EXPECT_EQ(requester->read_bytes(second.size()), second);
  requester->send_bytes(second);
  EXPECT_EQ(joiner->read_bytes(second.size()), second);
  // No exit code within 100 ms means the process still runs, held up by the relay alone, as its
  // registered session has already been closed.
  EXPECT_EQ(server.process->wait_exit(100ms), std::nullopt);  // still draining
  requester->shutdown_send();
  joiner->shutdown_send();
  EXPECT_TRUE(requester->closed_by_peer(3s));
  EXPECT_TRUE(joiner->closed_by_peer(3s));
  // Exit code 0 instead of 128 + 15 = 143 shows that the signal was handled.
  EXPECT_EQ(server.process->wait_exit(5s), 0) << server.process->err();
  // Less than the 20 seconds of grace: the end of the relay let the server go, not the end of the
  // waiting time.
  EXPECT_LT(Clock::now() - signalled, 20s);
  EXPECT_EQ(server.process->err(), "");
}

// The counterpart of the test above: the relay is left open and idle, so only the grace period of
// one second can end the process.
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
  // Slightly under the full second, to allow for timer and clock differences, yet long enough to
  // show that the server did wait for the relay.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(requester->closed_by_peer(2s));
  const std::string log = server.process->err();
  EXPECT_NE(log.find("event=stopping signal=SIGINT"), std::string::npos) << log;
  EXPECT_NE(log.find("event=stopped relays_cut=1"), std::string::npos) << log;
}

TEST_F(OperationsTest, SighupReloadsTheIdentityForNewHandshakesOnly) {
  auto env = tls_env();
  // Setting a grace period turns on the signal handling. Without it SIGHUP would end the server,
  // as the first test shows.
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
  // The new archive needs the same password, because the running server keeps the one from its
  // environment.
  auto next_archive = export_pkcs12(dir_.path().string(), "second", *next_id, TLS_PASS);
  ASSERT_TRUE(next_archive);
  // The file must be complete before the signal is sent, since the signal is what makes the server
  // read this path again.
  std::filesystem::copy_file(*next_archive, pfx_, std::filesystem::copy_options::overwrite_existing);
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  // kill() returns before the reload has happened, so new handshakes are tried until one presents
  // the second certificate.
  EXPECT_TRUE(TestServer::wait_until(
      [&] { return presented_subject(server.port).find("second.example") != std::string::npos; }, 10s));
  // The open session still talks, under the identity it began with.
  ASSERT_TRUE(session.send_packet(Packet{msg::KeepAlive{}}));
  EXPECT_TRUE(next_of<msg::KeepAlive>(session));

  // A broken archive: one warning line, and the identity stays.
  std::ofstream(pfx_, std::ios::trunc) << "not an archive";
  ASSERT_EQ(::kill(server.process->pid(), SIGHUP), 0);
  // Waiting for the line break, not for the first characters, ensures that the whole warning has
  // been written before it is examined.
  EXPECT_TRUE(TestServer::wait_until([&] { return server.process->err().find('\n') != std::string::npos; }, 5s));
  const std::string err = server.process->err();
  EXPECT_TRUE(err.starts_with("warning: ")) << err;
  // Exactly one line in total also shows that the successful reload before it wrote nothing.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(presented_subject(server.port).find("second.example"), std::string::npos);
  ASSERT_TRUE(session.send_packet(Packet{msg::KeepAlive{}}));
  EXPECT_TRUE(next_of<msg::KeepAlive>(session));
  EXPECT_TRUE(server.process->wait_exit(100ms) == std::nullopt);  // SIGHUP did not end it
}

}  // namespace
}  // namespace zantvelk::test
