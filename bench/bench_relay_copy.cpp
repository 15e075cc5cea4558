// The relay data path against HAProxy and the reference epoll relay, every
// figure side by side in one run.
//
// Each relay is a process of its own pinned to one core with taskset
// (ZV_BENCH_CORE, default 1); the senders and receivers run in this process on
// the other cores. A pair is one sender and one receiver with the relay between
// them; bytes flow one way for a fixed window (ZV_BENCH_SECONDS, default 2)
// after a short warm-up, and the relay's CPU time over the window gives its
// core-seconds per GB.
//
//   plain, 1 and 8 pairs: our relay (splice through a pipe of 8, 16, 32 and 64
//     KiB), HAProxy (mode tcp, nbthread 1, default buffers) and ref_epoll_relay.
//   TLS, 1 and 8 pairs: our relay and HAProxy decrypting and re-encrypting
//     (bind ... ssl crt, server ... ssl verify none), next to `openssl speed`
//     for the negotiated cipher.
//   metered: our relay again with the server's operator record as its meter
//     (the bytes counted into the metrics as they pass), beside the bare one.
//   fairness: for every 8-pair run, the smallest share a pair got in any one
//     second, as a fraction of an even share.
//
// Our relay runs in a child process of this program ("--serve"): a listener on
// 127.0.0.1 pairing connections in the order they arrive, each pair relayed by
// relay_streams on one single-threaded io_context, as on a server worker.
// Each table runs ZV_BENCH_ROUNDS rounds (default 3), its relays taking turns,
// and shows medians: the machine is shared, and turns spread its noise evenly.
// Loopback only; a watchdog ends everything after 600 s.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server/ops/road_events.hpp"
#include "server/relay/relay_copy.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using zantvelk::ClientStream;

constexpr std::size_t CHUNK = 256 * 1024;  // what a plain sender hands the kernel per call
constexpr std::size_t TLS_CHUNK = 16 * 1024;  // one full record per SSL_write
constexpr double GB = 1e9;

double env_number(const char* name, double fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : fallback;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu(pid_t pid) {
  clockid_t clock;
  if (clock_getcpuclockid(pid, &clock) != 0) return 0;
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// ------------------------------------------------------------------ sockets

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A port nothing listens on right now, for HAProxy's frontend.
std::uint16_t free_port() {
  std::uint16_t port = 0;
  const int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

void tune(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval limit{10, 0};  // a stuck run fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  tune(fd);
  return fd;
}

bool wait_listening(std::uint16_t port, double limit_seconds) {
  const double end = now_seconds() + limit_seconds;
  while (now_seconds() < end) {
    const int fd = connect_loopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// ---------------------------------------------------------------------- TLS

struct Identity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  std::string pem_path;  // certificate and key, for HAProxy
};

Identity make_identity(const std::string& dir) {
  Identity id;
  id.key = EVP_EC_gen("P-256");
  id.certificate = X509_new();
  X509_set_version(id.certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(id.certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(id.certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(id.certificate), 24 * 3600);
  X509_set_pubkey(id.certificate, id.key);
  X509_NAME* name = X509_get_subject_name(id.certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                             0);
  X509_set_issuer_name(id.certificate, name);
  X509_sign(id.certificate, id.key, EVP_sha256());
  id.pem_path = dir + "/relay.pem";
  FILE* f = std::fopen(id.pem_path.c_str(), "w");
  PEM_write_X509(f, id.certificate);
  PEM_write_PrivateKey(f, id.key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  return id;
}

Identity read_identity(const std::string& pem_path) {
  Identity id;
  id.pem_path = pem_path;
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return id;
  id.certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  id.key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  return id;
}

SSL_CTX* server_context(const Identity& id) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(ctx, id.certificate);
  SSL_CTX_use_PrivateKey(ctx, id.key);
  return ctx;
}

SSL_CTX* client_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// ---------------------------------------------------- the relay under test

// "--serve tls|plain[-metered] PIPE_SIZE [PEM]": our relay, pairing connections
// in the order they arrive; metered, with the server's record of a relay as its
// meter. Prints its port; exits when standard input ends.
asio::awaitable<void> relay_streams_as_served(ClientStream& first, ClientStream& second,
                                              zantvelk::RelayOptions options, bool metered) {
  if (!metered) {
    co_await zantvelk::relay_streams(first, second, options);
    co_return;
  }
  const zantvelk::SessionToken token{};
  static zantvelk::RoadEvents events;  // the operator's view, as the server wires it
  zantvelk::Relay record(events, first, second, token);
  options.meter = &record;
  const zantvelk::RelayOutcome moved = co_await zantvelk::relay_streams(first, second, options);
  record.ended(moved.up, moved.down, moved.error);
}

asio::awaitable<void> relay_pair(tcp::socket a, tcp::socket b, std::shared_ptr<zantvelk::TlsContext> tls,
                                 zantvelk::RelayOptions options, bool metered) {
  if (!tls) {
    ClientStream first(std::move(a));
    ClientStream second(std::move(b));
    co_await relay_streams_as_served(first, second, options, metered);
    co_return;
  }
  ClientStream first(std::move(a), *tls, ClientStream::TlsRole::server);
  ClientStream second(std::move(b), *tls, ClientStream::TlsRole::server);
  const auto limit = std::chrono::seconds(10);
  if (co_await first.handshake(limit)) co_return;
  if (co_await second.handshake(limit)) co_return;
  co_await relay_streams_as_served(first, second, options, metered);
}

asio::awaitable<void> accept_pairs(tcp::acceptor& acceptor, std::shared_ptr<zantvelk::TlsContext> tls,
                                   zantvelk::RelayOptions options, bool metered) {
  for (;;) {
    tcp::socket a = co_await acceptor.async_accept(asio::use_awaitable);
    tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
    a.set_option(tcp::no_delay(true));
    b.set_option(tcp::no_delay(true));
    auto executor = a.get_executor();
    asio::co_spawn(executor, relay_pair(std::move(a), std::move(b), tls, options, metered), asio::detached);
  }
}

int serve(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string mode = argv[2];
  const bool use_tls = mode.starts_with("tls");
  const bool metered = mode.ends_with("-metered");
  zantvelk::RelayOptions options;
  options.pipe_size = static_cast<std::size_t>(std::atol(argv[3]));
  options.coalesce = std::getenv("ZV_BENCH_NO_COALESCE") == nullptr;
  std::shared_ptr<zantvelk::TlsContext> tls;
  if (use_tls) {
    if (argc < 5) return 2;
    const Identity id = read_identity(argv[4]);
    tls = std::make_shared<zantvelk::TlsContext>(server_context(id));
  }
  ::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  asio::co_spawn(io, accept_pairs(acceptor, tls, options, metered), asio::detached);
  io.run();
  return 0;
}

// ------------------------------------------------------------- processes

struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;   // closing it ends a relay host
  int stdout_fd = -1;

  void stop() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
    if (pid > 0) {
      // A relay host ends on its own at end of input; HAProxy is told to.
      for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
          pid = -1;
          break;
        }
        if (i == 20) ::kill(pid, SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      pid = -1;
    }
    if (stdout_fd >= 0) ::close(stdout_fd);
    stdout_fd = -1;
  }
};

Child spawn(const std::vector<std::string>& args) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  return child;
}

std::optional<std::uint16_t> read_port(Child& child) {
  std::string line;
  char c;
  while (line.size() < 16 && ::read(child.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
  if (line.empty()) return std::nullopt;
  return static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

// ------------------------------------------------------------------- runs

enum class Relay { ours, haproxy, reference };

struct Scenario {
  std::string label;
  Relay relay;
  bool tls;
  std::size_t pairs;
  std::size_t pipe_size = zantvelk::RELAY_PIPE_SIZE;
  bool metered = false;  // ours only: the server's record counts the bytes as they pass
};

struct Figures {
  double gbps = 0;
  double core_s_per_gb = 0;
  double cpu_share = 0;      // the relay's CPU time over wall time in the window
  double min_fair_share = 0; // smallest (pair bytes in a second) / (even share of that second)
  std::string cipher;
  bool ok = false;
};

struct Settings {
  int core = 1;
  double seconds = 3;
  std::string self;
  std::string dir;
  Identity identity;
};

// One end of a pair: a socket, with TLS a session on it.
struct End {
  int fd = -1;
  SSL* ssl = nullptr;
  void close() {
    if (ssl) SSL_free(ssl);
    ssl = nullptr;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct PairEnds {
  End sender;
  End receiver;
};

bool handshake(End& end, SSL_CTX* ctx, bool server) {
  end.ssl = SSL_new(ctx);
  SSL_set_fd(end.ssl, end.fd);
  return (server ? SSL_accept(end.ssl) : SSL_connect(end.ssl)) == 1;
}

class Bench {
 public:
  explicit Bench(Settings settings)
      : s_(std::move(settings)), client_tls_(client_context()), server_tls_(server_context(s_.identity)) {}

  Figures run(const Scenario& sc) {
    Figures f;
    Child relay;
    std::uint16_t port = 0;
    int backend = -1;  // HAProxy's server: where this program's receivers are accepted
    std::uint16_t backend_port = 0;
    const std::string core = std::to_string(s_.core);
    if (sc.relay == Relay::ours) {
      const std::string mode = std::string(sc.tls ? "tls" : "plain") + (sc.metered ? "-metered" : "");
      std::vector<std::string> args = {"taskset", "-c", core, s_.self, "--serve", mode,
                                       std::to_string(sc.pipe_size)};
      if (sc.tls) args.push_back(s_.identity.pem_path);
      relay = spawn(args);
      auto p = read_port(relay);
      if (!p) return f;
      port = *p;
    } else if (sc.relay == Relay::reference) {
      relay = spawn({"taskset", "-c", core, std::string(ZV_BENCH_DIR) + "/ref_epoll_relay"});
      auto p = read_port(relay);
      if (!p) return f;
      port = *p;
    } else {
      backend = listen_loopback(backend_port);
      port = free_port();
      const std::string cfg = s_.dir + "/haproxy.cfg";
      std::ofstream(cfg) << "global\n  nbthread 1\n  maxconn 1000\n"
                         << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n"
                         << "  timeout server 60s\n"
                         << "frontend relay\n  bind 127.0.0.1:" << port
                         << (sc.tls ? " ssl crt " + s_.identity.pem_path : std::string()) << "\n"
                         << "  default_backend receivers\n"
                         << "backend receivers\n  server receiver 127.0.0.1:" << backend_port
                         << (sc.tls ? " ssl verify none" : "") << "\n";
      relay = spawn({"taskset", "-c", core, "haproxy", "-f", cfg, "-db"});
      if (relay.pid < 0 || !wait_listening(port, 5)) {
        relay.stop();
        ::close(backend);
        return f;
      }
      // wait_listening's probe made one backend connection; take it out of the way.
      tune(backend);
      const int probe = ::accept4(backend, nullptr, nullptr, SOCK_CLOEXEC);
      if (probe >= 0) ::close(probe);
    }

    std::vector<PairEnds> pairs(sc.pairs);
    bool connected = true;
    for (auto& p : pairs) {
      p.sender.fd = connect_loopback(port);
      if (sc.relay == Relay::haproxy) {
        auto shake = std::async(std::launch::async, [&] { return !sc.tls || handshake(p.sender, client_tls_, false); });
        p.receiver.fd = ::accept4(backend, nullptr, nullptr, SOCK_CLOEXEC);
        if (p.receiver.fd >= 0) tune(p.receiver.fd);
        const bool receiver_ok = p.receiver.fd >= 0 && (!sc.tls || handshake(p.receiver, server_tls_, true));
        connected = shake.get() && receiver_ok && connected;
      } else {
        p.receiver.fd = connect_loopback(port);
        connected = connected && p.sender.fd >= 0 && p.receiver.fd >= 0;
        if (connected && sc.tls) {
          connected = handshake(p.sender, client_tls_, false) && handshake(p.receiver, client_tls_, false);
        }
      }
      if (!connected) break;
    }
    if (connected && sc.tls) f.cipher = SSL_get_cipher_name(pairs[0].sender.ssl);

    std::vector<std::atomic<std::uint64_t>> received(sc.pairs);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    if (connected) {
      for (std::size_t i = 0; i < sc.pairs; ++i) {
        threads.emplace_back([&, i] { send_until(pairs[i].sender, stop); });
        threads.emplace_back([&, i] { receive_all(pairs[i].receiver, received[i]); });
      }
      const auto total = [&] {
        std::uint64_t sum = 0;
        for (auto& r : received) sum += r.load();
        return sum;
      };
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
      const double t0 = now_seconds();
      const double cpu0 = process_cpu(relay.pid);
      const std::uint64_t bytes0 = total();
      // Per-second samples for fairness.
      std::vector<std::uint64_t> last(sc.pairs);
      for (std::size_t i = 0; i < sc.pairs; ++i) last[i] = received[i].load();
      double min_share = 1e9;
      const int whole_seconds = std::max(1, static_cast<int>(s_.seconds));
      for (int second = 0; second < whole_seconds; ++second) {
        std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(t0 + second + 1))));
        std::vector<std::uint64_t> now_bytes(sc.pairs);
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < sc.pairs; ++i) {
          now_bytes[i] = received[i].load();
          sum += now_bytes[i] - last[i];
        }
        const double even = static_cast<double>(sum) / static_cast<double>(sc.pairs);
        for (std::size_t i = 0; i < sc.pairs; ++i) {
          const double got = static_cast<double>(now_bytes[i] - last[i]);
          if (even > 0) min_share = std::min(min_share, got / even);
        }
        last = now_bytes;
      }
      const double t1 = now_seconds();
      const double cpu1 = process_cpu(relay.pid);
      const std::uint64_t bytes1 = total();
      stop = true;
      const double bytes = static_cast<double>(bytes1 - bytes0);
      f.gbps = bytes / (t1 - t0) / GB;
      f.core_s_per_gb = bytes > 0 ? (cpu1 - cpu0) / (bytes / GB) : 0;
      f.cpu_share = (cpu1 - cpu0) / (t1 - t0);
      f.min_fair_share = min_share;
      f.ok = bytes > 0;
    }
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& p : pairs) {
      p.sender.close();
      p.receiver.close();
    }
    relay.stop();
    if (backend >= 0) ::close(backend);
    return f;
  }

 private:
  static void send_until(End& end, std::atomic<bool>& stop) {
    static const std::vector<char> payload(CHUNK, 'x');
    while (!stop.load(std::memory_order_relaxed)) {
      if (end.ssl) {
        if (SSL_write(end.ssl, payload.data(), static_cast<int>(TLS_CHUNK)) <= 0) break;
      } else if (::send(end.fd, payload.data(), payload.size(), MSG_NOSIGNAL) <= 0) {
        break;
      }
    }
    if (end.ssl) {
      SSL_shutdown(end.ssl);
    } else {
      ::shutdown(end.fd, SHUT_WR);
    }
  }

  static void receive_all(End& end, std::atomic<std::uint64_t>& count) {
    std::vector<char> buffer(CHUNK);
    for (;;) {
      const int n = end.ssl ? SSL_read(end.ssl, buffer.data(), static_cast<int>(buffer.size()))
                            : static_cast<int>(::recv(end.fd, buffer.data(), buffer.size(), 0));
      if (n <= 0) break;
      count.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
  }

  Settings s_;
  SSL_CTX* client_tls_;
  SSL_CTX* server_tls_;
};

// `openssl speed -evp` for the cipher the TLS runs negotiated, on 16 KiB blocks
// (full records), pinned to the relay's core: GB/s, or 0.
double openssl_speed(const std::string& tls_cipher, int core) {
  std::string evp;
  if (tls_cipher.find("AES_256_GCM") != std::string::npos || tls_cipher.find("AES256-GCM") != std::string::npos) {
    evp = "aes-256-gcm";
  } else if (tls_cipher.find("AES_128_GCM") != std::string::npos ||
             tls_cipher.find("AES128-GCM") != std::string::npos) {
    evp = "aes-128-gcm";
  } else if (tls_cipher.find("CHACHA20") != std::string::npos) {
    evp = "chacha20-poly1305";
  } else {
    return 0;
  }
  const std::string command = "taskset -c " + std::to_string(core) + " openssl speed -elapsed -seconds 2 -bytes 16384 -evp " +
                              evp + " 2>/dev/null | tail -1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return 0;
  char line[512] = {};
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  ::pclose(p);
  if (!got) return 0;
  // "<name>   <k bytes/s>k"
  const char* last = std::strrchr(line, ' ');
  return last ? std::atof(last) * 1000.0 / GB : 0;
}

void print_row(const char* label, const Figures& f, const Figures* ref, bool fairness) {
  if (!f.ok) {
    std::printf("  %-34s  failed\n", label);
    return;
  }
  std::printf("  %-34s %7.3f GB/s %7.3f core-s/GB  (core %3.0f%%)", label, f.gbps, f.core_s_per_gb,
              f.cpu_share * 100);
  if (ref && ref->ok && ref->gbps > 0 && ref->core_s_per_gb > 0) {
    std::printf("  x%.2f throughput, x%.2f core-s/GB vs HAProxy", f.gbps / ref->gbps,
                f.core_s_per_gb / ref->core_s_per_gb);
  }
  if (fairness) std::printf("  min pair share %.2f", f.min_fair_share);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return serve(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(600));
    std::fprintf(stderr, "bench_relay_copy: time limit exceeded, giving up\n");
    std::_Exit(2);
  }).detach();

  Settings settings;
  settings.core = static_cast<int>(env_number("ZV_BENCH_CORE", 1));
  settings.seconds = env_number("ZV_BENCH_SECONDS", 2);
  settings.self = std::filesystem::canonical("/proc/self/exe").string();
  char dir_template[] = "/tmp/zv-bench-relay-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  settings.dir = dir_template;
  settings.identity = make_identity(settings.dir);

  // The clients keep off the relay's core, on the cores this program was given
  // (taskset): others may be measuring on the rest of the machine.
  cpu_set_t others;
  CPU_ZERO(&others);
  if (::sched_getaffinity(0, sizeof others, &others) != 0) {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    for (long c = 0; c < online; ++c) CPU_SET(c, &others);
  }
  CPU_CLR(settings.core, &others);
  const long cpus = CPU_COUNT(&others) + 1;
  ::sched_setaffinity(0, sizeof others, &others);

  Bench bench(settings);
  std::printf("relay pinned to core %d, %.0f s per figure, clients on the other %ld cores\n", settings.core,
              settings.seconds, cpus - 1);

  // ZV_BENCH_ONLY=plain or tls runs that half alone (for profiling).
  const char* only_env = std::getenv("ZV_BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  const int rounds = std::max(1, static_cast<int>(env_number("ZV_BENCH_ROUNDS", 3)));
  std::printf("medians of %d rounds; in each round every relay of a table runs once, in turn\n", rounds);

  // Runs every scenario of a table once per round and gives the medians
  // (throughput and core-s/GB taken from the run with the median throughput).
  auto run_table = [&](const std::vector<Scenario>& table) {
    std::vector<std::vector<Figures>> all(table.size());
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t i = 0; i < table.size(); ++i) all[i].push_back(bench.run(table[i]));
    }
    std::vector<Figures> medians;
    for (auto& runs : all) {
      std::sort(runs.begin(), runs.end(), [](const Figures& a, const Figures& b) { return a.gbps < b.gbps; });
      Figures m = runs[runs.size() / 2];
      // Fairness is a floor: the worst second of any round.
      for (const auto& f : runs) m.min_fair_share = std::min(m.min_fair_share, f.min_fair_share);
      m.ok = std::all_of(runs.begin(), runs.end(), [](const Figures& f) { return f.ok; });
      medians.push_back(m);
    }
    return medians;
  };

  const std::vector<std::size_t> pipe_kib = {8, 16, 32, 64};
  for (std::size_t pairs : {std::size_t{1}, std::size_t{8}}) {
    if (only == "tls") break;
    std::vector<Scenario> table = {{"haproxy", Relay::haproxy, false, pairs},
                                   {"reference", Relay::reference, false, pairs}};
    for (std::size_t kib : pipe_kib) table.push_back({"ours", Relay::ours, false, pairs, kib * 1024});
    table.push_back({"ours metered", Relay::ours, false, pairs, zantvelk::RELAY_PIPE_SIZE, true});
    const auto f = run_table(table);
    std::printf("\nplain, %zu pair%s\n", pairs, pairs == 1 ? "" : "s");
    print_row("HAProxy (mode tcp, nbthread 1)", f[0], nullptr, pairs > 1);
    print_row("ref_epoll_relay (8 KiB, epoll)", f[1], &f[0], pairs > 1);
    for (std::size_t k = 0; k < pipe_kib.size(); ++k) {
      const std::string label = "zantvelk splice, pipe " + std::to_string(pipe_kib[k]) + " KiB" +
                                (pipe_kib[k] * 1024 == zantvelk::RELAY_PIPE_SIZE ? " (kept)" : "");
      print_row(label.c_str(), f[2 + k], &f[0], pairs > 1);
    }
    print_row("  the same, metered", f[2 + pipe_kib.size()], &f[0], pairs > 1);
    std::fflush(stdout);
  }

  // ZV_BENCH_PAIRS=1 or 8 runs the TLS tables of that many pairs alone.
  const auto tls_pairs = static_cast<std::size_t>(env_number("ZV_BENCH_PAIRS", 0));
  std::string cipher;
  for (std::size_t pairs : {std::size_t{1}, std::size_t{8}}) {
    if (only == "plain") break;
    if (tls_pairs != 0 && pairs != tls_pairs) continue;
    const auto f = run_table({{"haproxy", Relay::haproxy, true, pairs},
                              {"ours", Relay::ours, true, pairs},
                              {"ours metered", Relay::ours, true, pairs, zantvelk::RELAY_PIPE_SIZE, true}});
    std::printf("\nTLS, %zu pair%s\n", pairs, pairs == 1 ? "" : "s");
    print_row("HAProxy (bind ssl, server ssl)", f[0], nullptr, pairs > 1);
    print_row("zantvelk (SSL_read/SSL_write)", f[1], &f[0], pairs > 1);
    print_row("  the same, metered", f[2], &f[0], pairs > 1);
    if (cipher.empty()) cipher = f[1].cipher.empty() ? f[0].cipher : f[1].cipher;
    std::fflush(stdout);
  }
  const double speed = cipher.empty() ? 0 : openssl_speed(cipher, settings.core);
  if (speed > 0) {
    // A relay decrypts and encrypts every byte: two passes of the cipher.
    std::printf("\nnegotiated %s; openssl speed -evp on 16 KiB: %.3f GB/s one way, so a relay's crypto alone is "
                "%.3f core-s/GB (%.3f GB/s per core)\n",
                cipher.c_str(), speed, 2.0 / speed, speed / 2.0);
  } else {
    std::printf("\nnegotiated %s; openssl speed figure not available\n", cipher.c_str());
  }
  std::filesystem::remove_all(settings.dir);
  return 0;
}
