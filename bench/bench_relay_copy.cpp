// Throughput and CPU cost of the relay data path over loopback, next to a
// direct loopback transfer and a minimal single-threaded epoll relay
// (ref_epoll_relay) with the same 8 KiB buffers, all in the same run.
//
// Each run pushes a fixed number of bytes per pair through 1 or 8 pairs in one
// direction (sender -> relay -> receiver); the other direction only carries
// the closing handshake. relay_streams runs in this process on an io_context
// with one thread per core (ZV_BENCH_THREADS overrides the count); its CPU
// time is the sum over those threads. The reference relay's is its process
// CPU time, "client" CPU that of the sending and receiving threads. Besides
// its normal way (plain: splice; TLS: sessions on their own sockets), the
// relay is also run with an open-file limit that leaves it only its epoll
// sets (recv/send) or nothing (through the reactor), the ways it falls back to.
// Scenarios take turns in rounds; the summary gives medians and ratios. A
// watchdog ends the program if a run hangs or the whole exceeds 88 s.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server/relay/relay_copy.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using zantvelk::ClientStream;

constexpr std::size_t CHUNK = 256 * 1024;  // what the clients hand the kernel per call
constexpr double GB = 1e9;

// ---------------------------------------------------------------- time limits

std::atomic<long long> watchdog_deadline_ns{0};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void arm_watchdog(std::chrono::seconds limit) {
  watchdog_deadline_ns = now_ns() + std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
}

void start_watchdog() {
  std::thread([] {
    const long long program_deadline = now_ns() + 88'000'000'000LL;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long long now = now_ns();
      const long long run_deadline = watchdog_deadline_ns.load();
      if (now > program_deadline || (run_deadline != 0 && now > run_deadline)) {
        std::fprintf(stderr, "bench_relay_copy: time limit exceeded, giving up\n");
        std::_Exit(2);
      }
    }
  }).detach();
}

// ------------------------------------------------------------------ CPU time

double clock_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double thread_cpu(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  return clock_seconds(clock);
}

double process_cpu(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return 0;
  return clock_seconds(clock);
}

// ------------------------------------------------------------------- sockets

void fail(const char* what) {
  std::perror(what);
  std::_Exit(2);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Listener {
  int fd = -1;
  uint16_t port = 0;
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
      fail("listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd); }
  int accept_one() const {
    const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) fail("accept");
    const int one = 1;
    ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return accepted;
  }
};

const std::vector<char>& payload() {
  static const std::vector<char> bytes = [] {
    std::vector<char> v(CHUNK);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 131 + 7);
    return v;
  }();
  return bytes;
}

// Plain client ends: blocking system calls, big chunks.
void send_plain(int fd, std::size_t total) {
  const auto& data = payload();
  while (total > 0) {
    const ssize_t n = ::send(fd, data.data(), std::min(total, data.size()), MSG_NOSIGNAL);
    if (n <= 0) fail("send");
    total -= static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char sink[64];
  while (::recv(fd, sink, sizeof sink, 0) > 0) {
  }  // until the far side has closed too
}

std::size_t receive_plain(int fd) {
  std::vector<char> buffer(CHUNK);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  return total;
}

// TLS client ends: synchronous Asio TLS streams, one thread each.
using TlsStream = ClientStream::TlsStream;

void send_tls(TlsStream& stream, std::size_t total) {
  const auto& data = payload();
  boost::system::error_code ec;
  while (total > 0 && !ec) {
    const std::size_t n = std::min(total, data.size());
    asio::write(stream, asio::buffer(data.data(), n), ec);
    total -= n;
  }
  if (ec) std::fprintf(stderr, "tls send: %s\n", ec.message().c_str());
  stream.shutdown(ec);  // closure alert, then waits for the far side's
}

std::size_t receive_tls(TlsStream& stream) {
  std::vector<char> buffer(CHUNK);
  std::size_t total = 0;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = stream.read_some(asio::buffer(buffer), ec);
    total += n;
    if (ec) break;
  }
  stream.shutdown(ec);  // the far side's alert has arrived: only sends ours
  return total;
}

// ------------------------------------------------------------ TLS identity

struct Tls {
  ssl::context server{ssl::context::tls_server};
  ssl::context client{ssl::context::tls_client};
  Tls() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
    SSL_CTX_use_certificate(server.native_handle(), certificate);
    SSL_CTX_use_PrivateKey(server.native_handle(), key);
    X509_free(certificate);
    EVP_PKEY_free(key);
    client.set_verify_mode(ssl::verify_none);
  }
};

// -------------------------------------------------------- the relay runtime

// relay_streams' runtime: an io_context with one thread per core.
class RelayRuntime {
 public:
  RelayRuntime() {
    unsigned count = std::max(1u, std::thread::hardware_concurrency());
    if (const char* t = std::getenv("ZV_BENCH_THREADS")) count = static_cast<unsigned>(std::atoi(t));
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "relay-io");
        io_.run();
      });
    }
  }
  ~RelayRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  asio::io_context& io() { return io_; }
  double cpu() {
    double sum = 0;
    for (auto& t : threads_) sum += thread_cpu(t.native_handle());
    return sum;
  }
  std::size_t thread_count() const { return threads_.size(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

RelayRuntime& runtime() {
  static RelayRuntime r;
  return r;
}

Tls& tls() {
  static Tls t;
  return t;
}

// ------------------------------------------------------ the reference relay

class ReferenceRelay {
 public:
  ReferenceRelay() {
    int out[2], in[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string path = std::string(ZV_BENCH_DIR) + "/ref_epoll_relay";
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ) != 0) fail("spawn ref_epoll_relay");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char text[16] = {};
    std::size_t got = 0;
    while (got < sizeof text - 1) {
      const ssize_t n = ::read(out[0], text + got, 1);
      if (n <= 0 || text[got] == '\n') break;
      ++got;
    }
    ::close(out[0]);
    port_ = static_cast<uint16_t>(std::atoi(text));
    if (port_ == 0) fail("ref_epoll_relay port");
  }
  ~ReferenceRelay() {
    ::close(stdin_);  // tells it to exit
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  uint16_t port() const { return port_; }
  double cpu() const { return process_cpu(pid_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  uint16_t port_ = 0;
};

ReferenceRelay& reference() {
  static ReferenceRelay r;
  return r;
}

// ---------------------------------------------------------------- the runs

enum class Kind { direct, reference, relay };

// How much of the open-file limit the relays may use beyond their sockets,
// which picks their way of copying (see RELAY_RESERVED_DESCRIPTORS): all they
// want (plain: splice; TLS: sessions on their own sockets), their epoll sets
// only (plain: recv/send), or none (through the reactor).
enum class Budget { full, no_pipes, none };

struct Scenario {
  const char* name;
  Kind kind;
  bool tls;
  Budget budget;
  bool eight_pairs;  // also run with 8 pairs
};

constexpr Scenario SCENARIOS[] = {
    {"direct", Kind::direct, false, Budget::full, true},
    {"ref_epoll_relay", Kind::reference, false, Budget::full, true},
    {"relay_streams", Kind::relay, false, Budget::full, true},
    {"relay_streams_recvsend", Kind::relay, false, Budget::no_pipes, false},
    {"relay_streams_reactor", Kind::relay, false, Budget::none, false},
    {"tls_direct", Kind::direct, true, Budget::full, true},
    {"tls_relay_streams", Kind::relay, true, Budget::full, true},
    {"tls_relay_streams_reactor", Kind::relay, true, Budget::none, false},
};

struct Measured {
  double seconds = 0;
  double bytes = 0;
  double relay_cpu = 0;   // seconds
  double client_cpu = 0;  // seconds
};

// The sending and the receiving ends of one pair, started by run().
struct Pair {
  int sender_fd = -1;
  int receiver_fd = -1;
  std::unique_ptr<TlsStream> sender_tls;
  std::unique_ptr<TlsStream> receiver_tls;
};

asio::awaitable<void> relay_pair(ClientStream a, ClientStream b, std::shared_ptr<std::atomic<int>> done) {
  if (a.is_tls()) {
    co_await a.tls()->async_handshake(ssl::stream_base::server, asio::use_awaitable);
    co_await b.tls()->async_handshake(ssl::stream_base::server, asio::use_awaitable);
  }
  co_await zantvelk::relay_streams(a, b);
  ++*done;
}

// Sets the open-file limit for the relays of one run, and puts it back.
class BudgetLimit {
 public:
  explicit BudgetLimit(Budget budget) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    if (budget == Budget::full) return;
    rlimit limit = saved_;
    limit.rlim_cur = zantvelk::RELAY_RESERVED_DESCRIPTORS + (budget == Budget::no_pipes ? 5 : 1);
    if (limit.rlim_cur > limit.rlim_max || setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit");
  }
  ~BudgetLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

Measured run(const Scenario& scenario, int pairs, std::size_t bytes_per_pair) {
  arm_watchdog(std::chrono::seconds(30));
  BudgetLimit budget(scenario.budget);
  asio::io_context client_io;  // only for the client-side objects; sync calls
  auto& io = runtime().io();
  auto relays_done = std::make_shared<std::atomic<int>>(0);
  std::vector<Pair> ends(static_cast<std::size_t>(pairs));
  Listener listener;

  auto client_tls = [&](int fd) {
    return std::make_unique<TlsStream>(tcp::socket(client_io, tcp::v4(), fd), tls().client);
  };
  for (auto& pair : ends) {
    if (scenario.kind == Kind::reference) {
      pair.sender_fd = connect_to(reference().port());
      pair.receiver_fd = connect_to(reference().port());
    } else if (scenario.kind == Kind::direct && !scenario.tls) {
      pair.sender_fd = connect_to(listener.port);
      pair.receiver_fd = listener.accept_one();
    } else if (scenario.kind == Kind::direct) {
      pair.sender_tls = client_tls(connect_to(listener.port));
      pair.receiver_tls = std::make_unique<TlsStream>(tcp::socket(client_io, tcp::v4(), listener.accept_one()),
                                                      tls().server);
      std::thread server([&] { pair.receiver_tls->handshake(ssl::stream_base::server); });
      pair.sender_tls->handshake(ssl::stream_base::client);
      server.join();
    } else {
      const int sender = connect_to(listener.port);
      tcp::socket a(io, tcp::v4(), listener.accept_one());
      const int receiver = connect_to(listener.port);
      tcp::socket b(io, tcp::v4(), listener.accept_one());
      if (!scenario.tls) {
        pair.sender_fd = sender;
        pair.receiver_fd = receiver;
        asio::co_spawn(asio::make_strand(io),
                       relay_pair(ClientStream(std::move(a)), ClientStream(std::move(b)), relays_done),
                       asio::detached);
      } else {
        pair.sender_tls = client_tls(sender);
        pair.receiver_tls = client_tls(receiver);
        asio::co_spawn(asio::make_strand(io),
                       relay_pair(ClientStream(TlsStream(std::move(a), tls().server)),
                                  ClientStream(TlsStream(std::move(b), tls().server)), relays_done),
                       asio::detached);
        pair.sender_tls->handshake(ssl::stream_base::client);
        pair.receiver_tls->handshake(ssl::stream_base::client);
      }
    }
  }

  auto relay_cpu = [&] {
    if (scenario.kind == Kind::relay) return runtime().cpu();
    if (scenario.kind == Kind::reference) return reference().cpu();
    return 0.0;
  };
  const double relay_cpu_before = relay_cpu();
  std::atomic<std::size_t> received{0};
  std::atomic<double> client_cpu{0};
  auto add_cpu = [&] {
    const double mine = clock_seconds(CLOCK_THREAD_CPUTIME_ID);
    double seen = client_cpu.load();
    while (!client_cpu.compare_exchange_weak(seen, seen + mine)) {
    }
  };
  const long long start = now_ns();
  std::atomic<long long> last_received_ns{0};
  std::vector<std::thread> clients;
  for (auto& pair : ends) {
    clients.emplace_back([&, p = &pair] {
      pthread_setname_np(pthread_self(), "sender");
      if (p->sender_tls) send_tls(*p->sender_tls, bytes_per_pair);
      else send_plain(p->sender_fd, bytes_per_pair);
      add_cpu();
    });
    clients.emplace_back([&, p = &pair] {
      pthread_setname_np(pthread_self(), "receiver");
      received += p->receiver_tls ? receive_tls(*p->receiver_tls) : receive_plain(p->receiver_fd);
      const long long t = now_ns();
      long long seen = last_received_ns.load();
      while (t > seen && !last_received_ns.compare_exchange_weak(seen, t)) {
      }
      add_cpu();
    });
  }
  for (auto& t : clients) t.join();
  if (scenario.kind == Kind::relay) {
    while (relays_done->load() < pairs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Measured m;
  m.seconds = static_cast<double>(last_received_ns.load() - start) * 1e-9;
  m.bytes = static_cast<double>(received.load());
  m.client_cpu = client_cpu.load();
  m.relay_cpu = relay_cpu() - relay_cpu_before;
  if (m.bytes != static_cast<double>(bytes_per_pair) * pairs) {
    std::fprintf(stderr, "%s: received %.0f of %zu bytes\n", scenario.name, m.bytes,
                 bytes_per_pair * static_cast<std::size_t>(pairs));
    std::_Exit(2);
  }
  for (auto& pair : ends) {
    if (pair.sender_fd >= 0) ::close(pair.sender_fd);
    if (pair.receiver_fd >= 0) ::close(pair.receiver_fd);
  }
  watchdog_deadline_ns = 0;
  return m;
}

// ------------------------------------------------------------ registration

std::map<std::string, std::vector<Measured>> results;

std::size_t bytes_per_pair(const Scenario& scenario, int pairs) {
  const std::size_t base = scenario.tls ? (std::size_t{256} << 20) : (std::size_t{1} << 30);
  return pairs == 1 ? base : base / 4;
}

std::string key(const Scenario& scenario, int pairs) {
  return std::string(scenario.name) + "/" + std::to_string(pairs);
}

void bm_transfer(benchmark::State& state, const Scenario* scenario) {
  const int pairs = static_cast<int>(state.range(0));
  const std::size_t per_pair = bytes_per_pair(*scenario, pairs);
  Measured m;
  for (auto _ : state) {
    m = run(*scenario, pairs, per_pair);
    state.SetIterationTime(m.seconds);
  }
  results[key(*scenario, pairs)].push_back(m);
  state.SetBytesProcessed(static_cast<int64_t>(m.bytes));
  state.counters["GB/s"] = m.bytes / m.seconds / GB;
  state.counters["relay_cpu_s/GB"] = m.relay_cpu / (m.bytes / GB);
  state.counters["client_cpu_s/GB"] = m.client_cpu / (m.bytes / GB);
}

// Rounds of every scenario in turn rather than all repetitions of one in a
// row, so that drift in the machine's load spreads over all of them alike.
constexpr int ROUNDS = 3;

void register_all() {
  for (int round = 0; round < ROUNDS; ++round) {
    for (const Scenario& scenario : SCENARIOS) {
      for (int pairs : {1, 8}) {
        if (pairs == 8 && !scenario.eight_pairs) continue;
        benchmark::RegisterBenchmark((std::string("BM_") + key(scenario, pairs)).c_str(), bm_transfer, &scenario)
            ->Arg(pairs)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

std::optional<Measured> median(const Scenario& scenario, int pairs) {
  auto it = results.find(key(scenario, pairs));
  if (it == results.end() || it->second.empty()) return std::nullopt;
  auto runs = it->second;
  std::sort(runs.begin(), runs.end(),
            [](const Measured& a, const Measured& b) { return a.bytes / a.seconds < b.bytes / b.seconds; });
  return runs[runs.size() / 2];
}

double rate(const Measured& m) { return m.bytes / m.seconds / GB; }
double cpu_per_gb(double cpu, const Measured& m) { return cpu / (m.bytes / GB); }

void print_summary() {
  std::printf("\nSummary: median of %d rounds; relay_streams on an io_context with %zu threads\n", ROUNDS,
              runtime().thread_count());
  std::printf("%-30s %8s %15s %16s %10s %24s\n", "scenario/pairs", "GB/s", "relay CPU s/GB", "client CPU s/GB",
              "vs direct", "vs ref (tput, CPU/GB)");
  for (int pairs : {1, 8}) {
    const auto direct = median(SCENARIOS[0], pairs);
    const auto ref = median(SCENARIOS[1], pairs);
    const auto tls_direct = median(SCENARIOS[5], pairs);
    for (const Scenario& scenario : SCENARIOS) {
      const auto m = median(scenario, pairs);
      if (!m) continue;
      const auto& base = scenario.tls ? tls_direct : direct;
      char vs_direct[32] = "-";
      char vs_ref[48] = "-";
      if (base) std::snprintf(vs_direct, sizeof vs_direct, "%.2fx", rate(*m) / rate(*base));
      if (ref && !scenario.tls && scenario.kind == Kind::relay) {
        std::snprintf(vs_ref, sizeof vs_ref, "%.2fx, %.2fx", rate(*m) / rate(*ref),
                      cpu_per_gb(m->relay_cpu, *m) / cpu_per_gb(ref->relay_cpu, *ref));
      }
      std::printf("%-30s %8.3f %15.3f %16.3f %10s %24s\n", key(scenario, pairs).c_str(), rate(*m),
                  cpu_per_gb(m->relay_cpu, *m), cpu_per_gb(m->client_cpu, *m), vs_direct, vs_ref);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  start_watchdog();
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  runtime();
  reference();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
