// The cluster against one node, in one run, over loopback:
//   - brokering latency (ConnectRequest sent to PeerCandidates received, the
//     target answering at once): requester and target on one node, against
//     requester and target on two nodes of a cluster; p50 and p99;
//   - relay throughput of one pair: both connections on one node, against the
//     requester and the joiner on two nodes (bridged);
//   - registrations per second: one node, against three nodes, each node held
//     to the same cores of its own (as on machines of their own), nats-server
//     on cores of its own;
//   - UDP relay of one session, 1200-byte payloads one way: both members on one
//     node, against members on two nodes (the datagrams cross between the
//     nodes' own UDP sockets); datagrams per second delivered and the loss,
//     with at most UDP_WINDOW datagrams in flight so that the loss says
//     something about the path rather than about a sender outrunning it.
//
//   bench_cluster [BROKERINGS=2000] [RELAY_MB=256] [VELKS=3000] [CORES_PER_NODE=2] [ROUNDS=5]
//
// ZV_BENCH_ONLY=relay measures the relay alone: ROUNDS runs of one node and of
// two nodes in turns, each with the CPU its nodes spent per GB, and the medians.
// ZV_BENCH_ONLY=registrations measures the registrations alone.
//
// Every process runs on the cores the benchmark was given (`taskset -c 2-14
// bench_cluster`): nats-server on the first two, each node on CORES_PER_NODE
// of its own after them, the clients on the rest.
//
// Registrations come in ROUNDS rounds of VELKS per node (one node admits 4096).
//
// Starts nats-server (JetStream, a temporary store) and the built server
// binaries itself and stops exactly those. Every wait is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nats/nats.h>

#include "bench/bench_process.hpp"
#include "bench/bench_udp_member.hpp"
#include "bench/signed_register.hpp"
#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"

extern char** environ;

using namespace zantvelk;
using zantvelk::bench::free_port;
using zantvelk::bench::signed_register;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Every process started and not yet stopped, so that a failure stops them too.
std::vector<pid_t> g_children;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_cluster: %s\n", why.c_str());
  for (auto pid : g_children) bench::stop_child(pid, SIGKILL);
  std::exit(1);
}

// `count` keys of distinct IDs (IDs of fresh keys collide now and then).
std::vector<bench::VelkKey> distinct_keys(std::size_t count) {
  std::vector<bench::VelkKey> out;
  std::unordered_set<VelkId> ids;
  while (out.size() < count) {
    bench::VelkKey key;
    if (ids.insert(key.id()).second) out.push_back(std::move(key));
  }
  return out;
}

std::vector<msg::Register> registers_at(const std::vector<bench::VelkKey>& keys, std::uint64_t timestamp) {
  std::vector<msg::Register> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.register_at(timestamp));
  return out;
}

std::vector<msg::Register> distinct_registers(std::size_t count) {
  return registers_at(distinct_keys(count), wall_clock_seconds());
}

// --- processes -------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  ~Child() { stop(); }
  void stop() {
    std::erase(g_children, pid);
    bench::stop_child(pid, SIGKILL);
    if (out >= 0) ::close(out);
    out = -1;
  }
};

std::unique_ptr<Child> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("pipe");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "ZANTVELK_", 9) != 0) env.emplace_back(*e);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  static int spawned = 0;
  const std::string err_file = "/tmp/bench_cluster." + std::to_string(::getpid()) + "." + std::to_string(++spawned) + ".err";
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  auto child = std::make_unique<Child>();
  if (::posix_spawnp(&child->pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) fail("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  g_children.push_back(child->pid);
  ::close(pipe_fds[1]);
  child->out = pipe_fds[0];
  return child;
}

// The port of "zantvelk-server listening on 127.0.0.1:PORT | ...".
std::uint16_t banner_port(Child& c) {
  std::string line;
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end && line.find('\n') == std::string::npos) {
    pollfd p{c.out, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const auto n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = line.find("127.0.0.1:");
  if (at == std::string::npos) fail("no banner: " + line);
  return static_cast<std::uint16_t>(std::stoul(line.substr(at + 10)));
}

bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}


// CPU seconds a process has used, all threads, user and system.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpu_seconds(const std::vector<Child*>& children) {
  double total = 0;
  for (auto* c : children) total += cpu_seconds(c->pid);
  return total;
}

// The cores this benchmark was given (`taskset -c 2-14 bench_cluster ...`),
// in order: nats-server takes the first two, node i the `cores` after them,
// the clients the rest. Read once, before main() narrows its own mask.
const std::vector<unsigned>& given_cores() {
  static const std::vector<unsigned> cores = [] {
    std::vector<unsigned> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (unsigned c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set)) out.push_back(c);
      }
    }
    return out;
  }();
  return cores;
}

// The `count` given cores from the `first`-th on, as taskset takes them.
std::string cpu_list(unsigned first, unsigned count) {
  const auto& cores = given_cores();
  std::string out;
  for (unsigned k = first; k < first + count && k < cores.size(); ++k) {
    if (!out.empty()) out += ',';
    out += std::to_string(cores[k]);
  }
  return out;
}

// --- a blocking client -----------------------------------------------------------

class Conn {
 public:
  Conn(std::uint16_t port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      fail("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  int fd() const { return fd_; }

  void send(const Packet& p) {
    PacketError e;
    auto bytes = frame_bytes(p, e);
    send_bytes(bytes.data(), bytes.size());
  }
  void send_bytes(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      const auto w = ::send(fd_, data, n, MSG_NOSIGNAL);
      if (w <= 0) fail("send");
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  Packet read(std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!reader_.complete()) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) fail("read timed out");
      auto buf = reader_.missing();
      const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) fail("connection closed");
      reader_.advance(static_cast<std::size_t>(n));
    }
    auto outcome = take_frame(reader_);
    auto* p = std::get_if<Packet>(&outcome);
    if (!p) fail("bad frame");
    return std::move(*p);
  }
  // One frame, or nothing when the connection closes or stays silent.
  std::optional<Packet> try_read(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!reader_.complete()) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      auto buf = reader_.missing();
      const auto n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      reader_.advance(static_cast<std::size_t>(n));
    }
    auto outcome = take_frame(reader_);
    auto* p = std::get_if<Packet>(&outcome);
    if (!p) return std::nullopt;
    return std::move(*p);
  }
  template <class T>
  T read_kind() {
    for (int i = 0; i < 8; ++i) {
      auto p = read();
      if (auto* m = std::get_if<T>(&p)) return *m;
      if (auto* e = std::get_if<msg::ServerError>(&p)) fail("refused: " + e->text);
    }
    fail("unexpected messages");
  }

 private:
  int fd_ = -1;
  FrameReader reader_;
};


// --- the four measurements --------------------------------------------------------

// A target registered on `target_port` that answers every brokering at once,
// and joins relays on `join_port`.
class Target {
 public:
  Target(std::uint16_t target_port, std::uint16_t join_port) : conn_(target_port), join_port_(join_port) {
    const msg::Register r = signed_register();
    id_ = r.velk_id;
    conn_.send(Packet{r});
    conn_.read_kind<msg::RegisterAck>();
    thread_ = std::thread([this] { run(); });
  }
  ~Target() {
    stop_ = true;
    ::shutdown(conn_.fd(), SHUT_RDWR);
    thread_.join();
  }
  VelkId id() const { return id_; }
  // The joiner connection of the last RelayInvite, once it is ready.
  std::unique_ptr<Conn> take_joiner(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (joiner_ready_) {
        joiner_ready_ = false;
        return std::move(joiner_);
      }
      std::this_thread::sleep_for(1ms);
    }
    fail("no joiner");
  }

 private:
  void run() {
    FrameReader reader;
    while (!stop_) {
      pollfd p{conn_.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      auto buf = reader.missing();
      const auto n = ::recv(conn_.fd(), buf.data(), buf.size(), 0);
      if (n <= 0) return;
      reader.advance(static_cast<std::size_t>(n));
      if (!reader.complete()) continue;
      auto outcome = take_frame(reader);
      auto* packet = std::get_if<Packet>(&outcome);
      if (!packet) return;
      if (auto* peer = std::get_if<msg::PeerCandidates>(packet)) {
        conn_.send(Packet{msg::CandidateReport{peer->token, "target-a", "target-b"}});
      } else if (auto* invite = std::get_if<msg::RelayInvite>(packet)) {
        auto joiner = std::make_unique<Conn>(join_port_);
        joiner->send(Packet{msg::RelayJoin{invite->token, ""}});
        joiner->read_kind<msg::RelayReady>();
        joiner_ = std::move(joiner);
        joiner_ready_ = true;
      }
    }
  }

  Conn conn_;
  std::uint16_t join_port_;
  VelkId id_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::unique_ptr<Conn> joiner_;
  std::atomic<bool> joiner_ready_{false};
};

struct Brokered {
  std::unique_ptr<Conn> requester;
  SessionToken token{};
};

Brokered broker(std::uint16_t port, VelkId target) {
  Brokered b{std::make_unique<Conn>(port), {}};
  b.requester->send(Packet{msg::ConnectRequest{target, ""}});
  b.token = b.requester->read_kind<msg::ConnectAccepted>().token;
  b.requester->send(Packet{msg::CandidateReport{b.token, "req-a", "req-b"}});
  auto answer = b.requester->read_kind<msg::PeerCandidates>();
  if (answer.candidate_a != "target-a") fail("empty answer: the target missed the window");
  return b;
}

struct Latency {
  double p50_us = 0, p99_us = 0;
};

Latency brokering_latency(std::uint16_t requester_port, std::uint16_t target_port, int count) {
  Target target(target_port, target_port);
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count + 50; ++i) {
    const auto start = Clock::now();
    auto b = broker(requester_port, target.id());
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (i >= 50) us.push_back(took);  // the first ones warm the caches and connections
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

double relay_mb_per_s(std::uint16_t requester_port, std::uint16_t target_port, std::uint16_t join_port,
                      std::size_t megabytes) {
  Target target(target_port, join_port);
  auto b = broker(requester_port, target.id());
  b.requester->send(Packet{msg::FallbackRelayRequest{b.token}});
  auto joiner = target.take_joiner(10s);
  b.requester->read_kind<msg::RelayReady>();
  const std::size_t total = megabytes << 20;
  std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  const auto start = Clock::now();
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) b.requester->send_bytes(chunk.data(), chunk.size());
  });
  std::vector<std::uint8_t> in(1 << 16);
  std::size_t got = 0;
  while (got < total) {
    pollfd p{joiner->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) fail("relay stalled");
    const auto n = ::recv(joiner->fd(), in.data(), in.size(), 0);
    if (n <= 0) fail("relay ended early");
    got += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  return static_cast<double>(megabytes) / seconds;
}

// One session, member A sending UdpData to `a_port`, member B hearing from
// `b_port`. Each payload starts with its sequence number; the sender keeps at
// most UDP_WINDOW datagrams beyond the newest one B has heard, and a full
// window that hears nothing for UDP_STALL is written off as lost, so a loss
// never stops the run.
constexpr std::size_t UDP_PAYLOAD = 1200;
constexpr std::uint64_t UDP_WINDOW = 128;
constexpr auto UDP_LENGTH = 3s;
constexpr auto UDP_STALL = 50ms;
constexpr auto UDP_DRAIN = 200ms;
constexpr int UDP_SOCKET_BUFFER_BYTES = 4 << 20;

struct UdpFigure {
  double per_s = 0;  // delivered during the sending
  std::uint64_t sent = 0, received = 0;
  double loss_percent() const { return sent == 0 ? 0 : 100.0 * (1.0 - double(received) / double(sent)); }
};

UdpFigure udp_relay(std::uint16_t a_port, std::uint16_t b_port, const SessionToken& token) {
  const int a = bench::member_socket(a_port, UDP_SOCKET_BUFFER_BYTES);
  const int b = bench::member_socket(b_port, UDP_SOCKET_BUFFER_BYTES);
  // A node other than the one that brokered learns of the grant over NATS.
  if (!bench::join_session(a, token, 50, 100) || !bench::join_session(b, token, 50, 100)) {
    fail("UdpJoin not acknowledged");
  }
  std::vector<std::uint8_t> data = bench::datagram_header(DatagramType::UdpData, token);
  data.resize(DATAGRAM_HEADER_LEN + UDP_PAYLOAD, 0x5a);
  std::vector<std::uint8_t> in(2048);

  // Across nodes, each learns of the other's member over NATS: until then A's
  // datagrams find no partner. One-byte probes until B hears one.
  {
    std::vector<std::uint8_t> probe = bench::datagram_header(DatagramType::UdpData, token);
    probe.push_back(0x01);
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
      ::send(a, probe.data(), probe.size(), 0);
      pollfd p{b, POLLIN, 0};
      heard = ::poll(&p, 1, 50) == 1 && ::recv(b, in.data(), in.size(), 0) == 1;
    }
    if (!heard) fail("UDP relay: the members never heard each other");
    while (::recv(b, in.data(), in.size(), MSG_DONTWAIT) >= 0) {
    }
  }

  UdpFigure f;
  std::uint64_t settled = 0;  // every datagram below this one has arrived or been written off
  const auto take = [&] {
    std::uint64_t got = 0;
    for (int i = 0; i < 4096; ++i) {
      const auto n = ::recv(b, in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) != UDP_PAYLOAD) continue;  // a late probe
      std::uint64_t seq = 0;
      std::memcpy(&seq, in.data(), sizeof seq);
      settled = std::max(settled, seq + 1);
      ++got;
    }
    return got;
  };
  const auto start = Clock::now();
  auto heard_at = start;
  auto now = start;
  while (now - start < UDP_LENGTH) {
    while (f.sent < settled + UDP_WINDOW) {
      std::memcpy(data.data() + DATAGRAM_HEADER_LEN, &f.sent, sizeof f.sent);
      if (::send(a, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size())) fail("UDP send");
      ++f.sent;
    }
    pollfd p{b, POLLIN, 0};
    const bool ready = ::poll(&p, 1, 10) == 1;
    now = Clock::now();
    if (ready) {
      f.received += take();
      heard_at = now;
    } else if (now - heard_at >= UDP_STALL) {
      settled = f.sent;
      heard_at = now;
    }
  }
  f.per_s = static_cast<double>(f.received) / std::chrono::duration<double>(now - start).count();
  // What is still on its way counts as delivered, not as lost.
  for (pollfd p{b, POLLIN, 0}; ::poll(&p, 1, static_cast<int>(UDP_DRAIN.count())) == 1;) f.received += take();
  ::close(a);
  ::close(b);
  return f;
}

// A brokering between a requester on `requester_port` and a target on
// `target_port` gives the token; member A talks to the target's node.
UdpFigure udp_relay_per_s(std::uint16_t requester_port, std::uint16_t target_port) {
  Target target(target_port, target_port);
  const auto b = broker(requester_port, target.id());
  return udp_relay(target_port, requester_port, b.token);
}

// Registers the messages of `velks` spread over `ports`, each Velk on a
// connection of its own, in rounds of `per_round`: a round's connections stay
// open until it has ended, then close (their releases run between rounds,
// outside the time measured). Registrations per second over the rounds.
// Each node is offered what the one node was: `per_node_round` registrations
// a round and IN_FLIGHT_PER_NODE at once, so that the figure is what the nodes
// take, not what a fixed number of clients in flight can bring them. The
// clients are non-blocking connections on a few threads (one epoll each): a
// thread per connection would measure the machine's scheduler, not the nodes.
// The time from connect to RegisterAck of the last figure's registrations.
std::vector<double> g_registration_ms;

std::string registration_times() {
  auto v = g_registration_ms;
  std::sort(v.begin(), v.end());
  if (v.empty()) return "none";
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  char text[160];
  std::snprintf(text, sizeof text, "p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms", at(0.5), at(0.9), at(0.99), v.back());
  return text;
}

double registrations_per_s(const std::vector<msg::Register>& velks, const std::vector<std::uint16_t>& ports,
                           std::size_t per_node_round) {
  g_registration_ms.assign(velks.size(), 0);
  // Below the listen backlog (128): a node never sees more connections
  // waiting to be accepted than one node does, so that no figure measures the
  // kernel's SYN retries instead of the nodes.
  constexpr std::size_t IN_FLIGHT_PER_NODE = 64;
  constexpr std::size_t THREADS_PER_NODE = 2;
  const std::size_t nodes = ports.size();
  const std::size_t THREADS = THREADS_PER_NODE * nodes;
  const std::size_t per_round = per_node_round * nodes;
  const std::size_t per_thread_in_flight = IN_FLIGHT_PER_NODE / THREADS_PER_NODE;
  PacketError e;
  const auto ack = frame_bytes(Packet{msg::RegisterAck{}}, e);
  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(velks.size());
  for (const auto& v : velks) frames.push_back(frame_bytes(Packet{v}, e));
  double seconds = 0;
  for (std::size_t first = 0; first < velks.size(); first += per_round) {
    const std::size_t last = std::min(velks.size(), first + per_round);
    // Node k takes the round's registrations first + k, first + k + nodes, ...
    std::vector<std::atomic<std::size_t>> next_of(nodes);
    for (std::size_t k = 0; k < nodes; ++k) next_of[k] = 0;
    std::vector<std::vector<int>> kept(THREADS);  // open until the round ends: the Velks stay online
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        struct Pending {
          std::size_t index;
          Clock::time_point opened = Clock::now();
          std::size_t got = 0;
          std::uint8_t in[64] = {};
          bool sent = false;
        };
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        std::unordered_map<int, Pending> pending;
        const std::size_t node_index = t % nodes;
        const auto open_one = [&]() -> bool {
          const std::size_t i = first + node_index + nodes * next_of[node_index].fetch_add(1);
          if (i >= last) return false;
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
          int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          // At most 64 connections per source address: spread over 127.0.x.y.
          const std::size_t n = (i - first) / 50;
          sockaddr_in src{};
          src.sin_family = AF_INET;
          src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>((1 + n / 250 % 250) << 8) |
                                      static_cast<std::uint32_t>(1 + n % 250));
          ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(ports[node_index]);
          to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
            fail(std::string("connect: ") + std::strerror(errno));
          }
          epoll_event ev{};
          ev.events = EPOLLOUT | EPOLLIN;
          ev.data.fd = fd;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
          pending.emplace(fd, Pending{i});
          return true;
        };
        bool more = true;
        while (more && pending.size() < per_thread_in_flight) more = open_one();
        epoll_event events[256];
        while (!pending.empty()) {
          const int n = ::epoll_wait(ep, events, 256, 10000);
          if (n <= 0) fail("registrations stalled");
          for (int k = 0; k < n; ++k) {
            const int fd = events[k].data.fd;
            auto it = pending.find(fd);
            if (it == pending.end()) continue;
            Pending& p = it->second;
            if (!p.sent && (events[k].events & EPOLLOUT)) {
              const auto& f = frames[p.index];
              if (::send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) fail("send");
              p.sent = true;
              epoll_event ev{};
              ev.events = EPOLLIN;
              ev.data.fd = fd;
              ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
              continue;
            }
            if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            const auto r = ::recv(fd, p.in + p.got, sizeof p.in - p.got, 0);
            if (r <= 0) fail("registration closed unanswered");
            p.got += static_cast<std::size_t>(r);
            if (p.got < ack.size()) continue;
            if (!std::equal(ack.begin(), ack.end(), p.in)) fail("registration refused");
            g_registration_ms[p.index] = std::chrono::duration<double, std::milli>(Clock::now() - p.opened).count();
            ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
            kept[t].push_back(fd);
            pending.erase(it);
            if (more) more = open_one();
          }
        }
        ::close(ep);
      });
    }
    for (auto& th : threads) th.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& fds : kept) {
      for (int fd : fds) ::close(fd);
    }
    std::this_thread::sleep_for(500ms);  // the closed sessions are released everywhere
  }
  return static_cast<double>(velks.size()) / seconds;
}

// Registrations through a failover of the registry stream's leader: three
// clustered nats-servers (the bucket on all three), three nodes, FAILOVER_CLIENTS
// Velks registering one after another (each a new ID, a new connection) for
// FAILOVER_LENGTH; the server leading the stream is killed at FAILOVER_KILL.
// A connection closed unanswered (the bucket did not decide in time) is made
// again, signed anew, as a Velk does; its time counts from the first attempt.
struct FailoverFigure {
  std::size_t registered = 0, waited = 0, retried = 0, refused = 0, unanswered = 0;
  double longest_ms = 0, waited_longest_ms = 0;
  std::string leader;
  std::string refusal;  // the first one's text
};

constexpr std::size_t FAILOVER_CLIENTS = 12;
constexpr auto FAILOVER_LENGTH = 14s;
constexpr auto FAILOVER_KILL = 4s;
constexpr double WAITED_MS = 100;  // a registration slower than this waited for the bucket

std::string nats_request(const std::vector<std::string>& urls, const std::string& subject) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsMsg* reply = nullptr;
  std::string text;
  std::vector<const char*> list;
  for (const auto& u : urls) list.push_back(u.c_str());
  if (natsOptions_Create(&opts) == NATS_OK &&
      natsOptions_SetServers(opts, list.data(), static_cast<int>(list.size())) == NATS_OK &&
      natsConnection_Connect(&nc, opts) == NATS_OK &&
      natsConnection_RequestString(&reply, nc, subject.c_str(), "", 2000) == NATS_OK) {
    text.assign(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  }
  natsMsg_Destroy(reply);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return text;
}

FailoverFigure registrations_through_failover(unsigned cores) {
  FailoverFigure f;
  // Three servers routed to each other, on the cores nats-server has above.
  const std::string base = (std::filesystem::temp_directory_path() / ("zv-bench-natsc-" + std::to_string(::getpid()))).string();
  std::vector<std::uint16_t> client_ports, route_ports;
  for (int i = 0; i < 3; ++i) {
    client_ports.push_back(free_port());
    route_ports.push_back(free_port());
  }
  std::vector<std::string> urls;
  std::vector<std::unique_ptr<Child>> servers;
  for (int i = 0; i < 3; ++i) {
    const std::string store = base + "/" + std::to_string(i);
    std::filesystem::create_directories(store);
    std::string routes;
    for (int j = 0; j < 3; ++j) {
      if (j == i) continue;
      if (!routes.empty()) routes += ',';
      routes += "nats://127.0.0.1:" + std::to_string(route_ports[static_cast<std::size_t>(j)]);
    }
    urls.push_back("nats://127.0.0.1:" + std::to_string(client_ports[static_cast<std::size_t>(i)]));
    servers.push_back(spawn({"taskset", "-c", cpu_list(0, 2), "nats-server", "-js", "-a", "127.0.0.1", "-p",
                             std::to_string(client_ports[static_cast<std::size_t>(i)]), "-sd", store, "-n",
                             "n" + std::to_string(i), "--cluster_name", "zvbench", "--cluster",
                             "nats://127.0.0.1:" + std::to_string(route_ports[static_cast<std::size_t>(i)]),
                             "--routes", routes, "-l", store + "/log"},
                            {}));
  }
  for (auto port : client_ports) {
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(50ms);
  }
  std::string all_urls;
  for (const auto& u : urls) all_urls += (all_urls.empty() ? "" : ",") + u;
  std::vector<std::unique_ptr<Child>> nodes;
  std::vector<std::uint16_t> ports;
  for (unsigned i = 0; i < 3; ++i) {
    nodes.push_back(spawn({"taskset", "-c", cpu_list(2 + i * cores, cores), ZV_SERVER_BIN, "--listen", "127.0.0.1:0"},
                          {"ZANTVELK_CLUSTER=" + all_urls, "ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(free_port())}));
    ports.push_back(banner_port(*nodes.back()));
  }
  // One registration on each node once JetStream has its leaders: the bucket is made.
  for (auto port : ports) {
    bool ok = false;
    for (int i = 0; i < 60 && !ok; ++i) {
      Conn c(port);
      c.send(Packet{signed_register()});
      auto answer = c.try_read(20s);
      ok = answer && std::holds_alternative<msg::RegisterAck>(*answer);
      if (!ok) std::this_thread::sleep_for(500ms);
    }
    if (!ok) fail("the cluster never took a registration");
  }
  const std::string info = nats_request(urls, "$JS.API.STREAM.INFO.KV_zv_registry");
  const auto at = info.find("\"leader\":\"");
  if (at == std::string::npos) fail("no stream leader: " + info);
  f.leader = info.substr(at + 10, info.find('"', at + 10) - at - 10);
  const std::size_t leader_index = static_cast<std::size_t>(std::stoul(f.leader.substr(1)));

  const auto keys = distinct_keys(8000);
  std::atomic<std::size_t> next_key{0};
  std::mutex figures;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < FAILOVER_CLIENTS; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<Conn>> kept;
      while (Clock::now() - start < FAILOVER_LENGTH) {
        const std::size_t k = next_key.fetch_add(1);
        if (k >= keys.size()) return;
        const auto first = Clock::now();
        bool acked = false, refused = false;
        int attempts = 0;
        while (!acked && !refused && attempts < 5) {
          ++attempts;
          // At most 64 connections per source address: spread over 127.0.2.x.
          const std::string source = "127.0.2." + std::to_string(1 + k / 50 % 250);
          auto c = std::make_unique<Conn>(ports[(k + t) % 3], source.c_str());
          c->send(Packet{keys[k].register_at(wall_clock_seconds() + static_cast<std::uint64_t>(attempts))});
          const auto answer = c->try_read(20s);
          acked = answer && std::holds_alternative<msg::RegisterAck>(*answer);
          refused = answer && std::holds_alternative<msg::ServerError>(*answer);
          if (refused) {
            std::lock_guard lock(figures);
            if (f.refusal.empty()) f.refusal = std::get<msg::ServerError>(*answer).text;
          }
          if (acked) kept.push_back(std::move(c));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - first).count();
        std::unique_lock lock(figures);
        if (acked) {
          ++f.registered;
          f.longest_ms = std::max(f.longest_ms, ms);
          if (ms > WAITED_MS) {
            ++f.waited;
            f.waited_longest_ms = std::max(f.waited_longest_ms, ms);
          }
          if (attempts > 1) ++f.retried;
        } else if (refused) {
          ++f.refused;
        } else {
          ++f.unanswered;
        }
        lock.unlock();
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(FAILOVER_KILL);
  servers[leader_index]->stop();
  for (auto& c : clients) c.join();
  nodes.clear();
  servers.clear();
  std::error_code ignored;
  std::filesystem::remove_all(base, ignored);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int brokerings = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::size_t relay_mb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 256;
  const std::size_t velk_count = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 3000;
  const unsigned cores = argc > 4 ? static_cast<unsigned>(std::atoi(argv[4])) : 2;
  const std::size_t rounds = argc > 5 ? static_cast<std::size_t>(std::atoi(argv[5])) : 5;
  const auto available = static_cast<unsigned>(given_cores().size());
  if (available < 3 + 3 * cores) fail("needs " + std::to_string(3 + 3 * cores) + " cores");
  ::signal(SIGPIPE, SIG_IGN);
  // The clients on the cores nobody else has.
  {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (unsigned c = 2 + 3 * cores; c < available; ++c) CPU_SET(given_cores()[c], &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }

  // nats-server on the first two given cores, node i on its own `cores` cores after them.
  const std::string store = (std::filesystem::temp_directory_path() / ("zv-bench-nats-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(store);
  const std::uint16_t nats_port = free_port();
  auto nats = spawn({"taskset", "-c", cpu_list(0, 2), "nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(nats_port),
                     "-sd", store},
                    {});
  for (int i = 0; i < 200 && !accepts(nats_port); ++i) std::this_thread::sleep_for(50ms);
  if (!accepts(nats_port)) fail("nats-server did not start");
  const std::string nats_url = "nats://127.0.0.1:" + std::to_string(nats_port);

  auto node = [&](unsigned index, bool clustered) {
    // The latencies come from thousands of brokerings from one address to one
    // target: far above the request rates meant for people.
    std::vector<std::string> env{"ZANTVELK_REQUEST_RATE=0"};
    if (clustered) {
      env.push_back("ZANTVELK_CLUSTER=" + nats_url);
      env.push_back("ZANTVELK_NODE_ADDR=127.0.0.1:" + std::to_string(free_port()));
    }
    return spawn({"taskset", "-c", cpu_list(2 + index * cores, cores), ZV_SERVER_BIN, "--listen", "127.0.0.1:0"}, env);
  };

  // ZV_BENCH_ONLY=relay: the relay figures alone, ROUNDS of each in turns,
  // with each node's CPU per GB, so that a change to the bridge is measured
  // against its one-node reference in minutes.
  if (const char* only = std::getenv("ZV_BENCH_ONLY"); only && std::string(only) == "relay") {
    auto single = node(0, false);
    auto a = node(0, true);  // only the target's registration: it relays nothing
    auto b = node(1, true);
    auto c = node(2, true);
    const auto port = banner_port(*single);
    const auto pa = banner_port(*a), pb = banner_port(*b), pc = banner_port(*c);
    std::this_thread::sleep_for(1500ms);  // every node has heard the others' first heartbeat
    std::printf("relay pids: one node %d, requester's node %d, joiner's node %d\n", static_cast<int>(single->pid),
                static_cast<int>(b->pid), static_cast<int>(c->pid));
    std::fflush(stdout);
    std::vector<double> ones, crosses;
    const double gb = static_cast<double>(relay_mb << 20) / 1e9;
    for (std::size_t r = 0; r < rounds; ++r) {
      const double one_before = cpu_seconds(single->pid);
      ones.push_back(relay_mb_per_s(port, port, port, relay_mb));
      const double one_cpu = cpu_seconds(single->pid) - one_before;
      const double b_before = cpu_seconds(b->pid), c_before = cpu_seconds(c->pid);
      crosses.push_back(relay_mb_per_s(pb, pa, pc, relay_mb));
      const double b_cpu = cpu_seconds(b->pid) - b_before, c_cpu = cpu_seconds(c->pid) - c_before;
      std::printf("round %zu: one node %.0f MB/s (%.2f core-s/GB), across two nodes %.0f MB/s (%.2f + %.2f core-s/GB)\n",
                  r + 1, ones.back(), one_cpu / gb, crosses.back(), b_cpu / gb, c_cpu / gb);
      std::fflush(stdout);
    }
    std::sort(ones.begin(), ones.end());
    std::sort(crosses.begin(), crosses.end());
    const double one = ones[ones.size() / 2], cross = crosses[crosses.size() / 2];
    std::printf("relay throughput per pair (medians): one node %.0f MB/s, across two nodes %.0f MB/s, ratio %.2f (aim >= 0.8)\n",
                one, cross, cross / one);
    single->stop();
    a->stop();
    b->stop();
    c->stop();
    nats->stop();
    std::error_code ignored;
    std::filesystem::remove_all(store, ignored);
    return 0;
  }

  // ZV_BENCH_ONLY=registrations: the registration figures alone (one node,
  // three nodes, their CPU), for profiling a node while they run.
  const char* only = std::getenv("ZV_BENCH_ONLY");
  const bool all = !(only && std::string(only) == "registrations");

  // One node, no cluster: the reference of every figure.
  Latency one_lat;
  std::string one_reg_times, three_reg_times;
  double one_relay = 0, one_reg = 0, one_reg_cpu_us = 0, one_reg_nats_us = 0;
  UdpFigure one_udp, cross_udp;
  {
    auto single = node(0, false);
    const auto port = banner_port(*single);
    if (all) {
      one_lat = brokering_latency(port, port, brokerings);
      one_relay = relay_mb_per_s(port, port, port, relay_mb);
      one_udp = udp_relay_per_s(port, port);
    }

    const auto velks = distinct_registers(velk_count * rounds);
    const double cpu_before = cpu_seconds({single.get()}), nats_before = cpu_seconds({nats.get()});
    one_reg = registrations_per_s(velks, {port}, velk_count);
    one_reg_times = registration_times();
    one_reg_cpu_us = (cpu_seconds({single.get()}) - cpu_before) * 1e6 / static_cast<double>(velks.size());
    one_reg_nats_us = (cpu_seconds({nats.get()}) - nats_before) * 1e6 / static_cast<double>(velks.size());
  }

  Latency cross_lat;
  double cross_relay = 0, three_reg = 0, three_reg_cpu_us = 0, three_reg_nats_us = 0, moved_reg = 0, back_reg = 0;
  {
    auto a = node(0, true);
    auto b = node(1, true);
    auto c = node(2, true);
    const auto pa = banner_port(*a), pb = banner_port(*b), pc = banner_port(*c);
    std::this_thread::sleep_for(1500ms);  // every node has heard the others' first heartbeat
    if (all) {
      cross_lat = brokering_latency(pb, pa, brokerings);
      cross_relay = relay_mb_per_s(pb, pa, pc, relay_mb);
      cross_udp = udp_relay_per_s(pb, pa);
    }
    std::printf("registration pids: one node's reference ended, nodes %d %d %d\n", static_cast<int>(a->pid),
                static_cast<int>(b->pid), static_cast<int>(c->pid));
    std::fflush(stdout);
    const auto keys = distinct_keys(3 * velk_count * rounds);
    const std::uint64_t now = wall_clock_seconds();
    const auto velks = registers_at(keys, now);
    // The same Velks again, signed afresh: each at the next node, then once more there.
    const auto moving = registers_at(keys, now + 1);
    const auto back = registers_at(keys, now + 2);
    const double cpu_before = cpu_seconds({a.get(), b.get(), c.get()}), nats_before = cpu_seconds({nats.get()});
    three_reg = registrations_per_s(velks, {pa, pb, pc}, velk_count);
    three_reg_times = registration_times();
    three_reg_cpu_us = (cpu_seconds({a.get(), b.get(), c.get()}) - cpu_before) * 1e6 / static_cast<double>(velks.size());
    three_reg_nats_us = (cpu_seconds({nats.get()}) - nats_before) * 1e6 / static_cast<double>(velks.size());
    moved_reg = registrations_per_s(moving, {pb, pc, pa}, velk_count);
    back_reg = registrations_per_s(back, {pb, pc, pa}, velk_count);
  }
  nats->stop();
  std::error_code ignored;
  std::filesystem::remove_all(store, ignored);
  if (!all) {
    std::printf("registrations (%u cores per node): one node %.0f/s, three nodes %.0f/s, ratio %.2f (aim >= 2.5)\n",
                cores, one_reg, three_reg, three_reg / one_reg);
    std::printf("registration times: one node %s; three nodes %s\n", one_reg_times.c_str(), three_reg_times.c_str());
    std::printf("registrations of known Velks on three nodes: each at another node than before %.0f/s, ratio %.2f; at the node it left %.0f/s, ratio %.2f\n",
                moved_reg, moved_reg / one_reg, back_reg, back_reg / one_reg);
    std::printf("CPU per registration (node / nats-server): one node %.0f / %.0f us, three nodes %.0f / %.0f us\n",
                one_reg_cpu_us, one_reg_nats_us, three_reg_cpu_us, three_reg_nats_us);
    return 0;
  }
  const FailoverFigure failover = registrations_through_failover(cores);

  std::printf("brokering latency p50: one node %.0f us, across nodes %.0f us, added %.0f us (aim <= 1000)\n",
              one_lat.p50_us, cross_lat.p50_us, cross_lat.p50_us - one_lat.p50_us);
  std::printf("brokering latency p99: one node %.0f us, across nodes %.0f us, added %.0f us (aim <= 3000)\n",
              one_lat.p99_us, cross_lat.p99_us, cross_lat.p99_us - one_lat.p99_us);
  std::printf("relay throughput per pair: one node %.0f MB/s, across two nodes %.0f MB/s, ratio %.2f (aim >= 0.8)\n",
              one_relay, cross_relay, cross_relay / one_relay);
  std::printf("registrations (%u cores per node): one node %.0f/s, three nodes %.0f/s, ratio %.2f (aim >= 2.5)\n",
              cores, one_reg, three_reg, three_reg / one_reg);
  std::printf("registration times: one node %s; three nodes %s\n", one_reg_times.c_str(), three_reg_times.c_str());
  std::printf("registrations of known Velks on three nodes: each at another node than before %.0f/s, ratio %.2f; at the node it left %.0f/s, ratio %.2f\n",
              moved_reg, moved_reg / one_reg, back_reg, back_reg / one_reg);
  std::printf("CPU per registration (node / nats-server, the latter includes the releases between rounds): one node %.0f / %.0f us, three nodes %.0f / %.0f us\n",
              one_reg_cpu_us, one_reg_nats_us, three_reg_cpu_us, three_reg_nats_us);
  std::printf("UDP relay, %zu-byte datagrams: one node %.0f/s (loss %.2f%%), across two nodes %.0f/s (loss %.2f%%), ratio %.2f (at most %llu in flight)\n",
              UDP_PAYLOAD, one_udp.per_s, one_udp.loss_percent(), cross_udp.per_s, cross_udp.loss_percent(),
              cross_udp.per_s / one_udp.per_s, static_cast<unsigned long long>(UDP_WINDOW));
  std::printf("registrations through a stream-leader failover (leader %s killed %lld s into %lld s, %zu Velks at a time): "
              "%zu registered, %zu waited more than %.0f ms (the longest %.0f ms), %zu made again after a close, %zu refused%s%s, %zu never answered in 5 attempts\n",
              failover.leader.c_str(), static_cast<long long>(FAILOVER_KILL.count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(FAILOVER_LENGTH).count()),
              FAILOVER_CLIENTS, failover.registered, failover.waited, WAITED_MS, failover.waited_longest_ms,
              failover.retried, failover.refused, failover.refusal.empty() ? "" : ": ", failover.refusal.c_str(), failover.unanswered);
  return 0;
}
