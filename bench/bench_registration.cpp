// Registrations per second against the real server binary over loopback, and the
// server's resident memory per registered idle Velk.
//
//   bench_registration [VELKS=4000] [CLIENT_THREADS=16] [SERVER=the built server]
//
// Starts the server (build/release/zantvelk-server unless named) on 127.0.0.1:0, registers VELKS Velks at
// once from CLIENT_THREADS threads (each Velk on its own connection, kept open),
// and reads VmRSS of the server from /proc before and after. A second figure
// starts from VmRSS after WARMUP Velks have registered and left first, so that
// what the first registrations cost once (library code paged in, each worker's
// allocator arena) is not spread over the idle Velks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/signed_register.hpp"
#include "proto/packet.hpp"
#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"
#include "server/net/open_file_limit.hpp"

using namespace zantvelk;
using Clock = std::chrono::steady_clock;

namespace {

struct Velk {
  std::vector<std::uint8_t> frame;  // the whole Register frame, signed
  int fd = -1;
};

Velk make_velk() {
  const msg::Register r = bench::signed_register();
  PacketError error;
  return Velk{frame_bytes(Packet{r}, error)};
}

bool register_one(Velk& v, std::uint16_t port) {
  v.fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Spread the Velks over source addresses: one address may hold only 64.
  static std::atomic<unsigned> next{0};
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (next.fetch_add(1) / 60 + 1));
  if (::bind(v.fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return false;
  int one = 1;
  ::setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{10, 0};
  ::setsockopt(v.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(v.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return false;
  if (::send(v.fd, v.frame.data(), v.frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(v.frame.size()))
    return false;
  std::uint8_t ack[6];
  std::size_t got = 0;
  while (got < sizeof ack) {
    auto n = ::recv(v.fd, ack + got, sizeof ack - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return ack[4] == 2 && ack[5] == 1;  // RegisterAck, ok
}

// User plus system CPU seconds the process has used.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close_paren = text.rfind(')');
  std::istringstream rest(text.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  const int velks = argc > 1 ? std::atoi(argv[1]) : 4000;
  const int threads = argc > 2 ? std::atoi(argv[2]) : 16;
  zantvelk::raise_open_file_limit();

  // ZV_BENCH_PORT: register against a server started elsewhere (for profiling);
  // its memory and CPU are then not read.
  if (const char* port_text = std::getenv("ZV_BENCH_PORT")) {
    auto port = static_cast<std::uint16_t>(std::atoi(port_text));
    std::vector<Velk> all(static_cast<std::size_t>(velks));
    for (auto& v : all) v = make_velk();
    int ok = 0;
    for (auto& v : all) ok += register_one(v, port) ? 1 : 0;
    std::printf("velks_registered %d of %d\n", ok, velks);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return ok == velks ? 0 : 1;
  }

  const char* server = argc > 3 ? argv[3] : ZV_SERVER_BIN;
  const bench::ListeningServer started = bench::start_listening_server(server);
  if (started.port == 0) return 1;
  pid_t pid = started.pid;
  const std::uint16_t port = started.port;

  std::vector<Velk> all(static_cast<std::size_t>(velks));
  for (auto& v : all) v = make_velk();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long rss_before = bench::status_kib(pid, "VmRSS:");
  // Anonymous memory alone (the heap, stacks, arenas): VmRSS also counts the
  // pages of the binary and its libraries that the first registrations map,
  // code and tables shared with every other process that maps them.
  long anon_before = bench::status_kib(pid, "RssAnon:");

  // Warm-up: a few Velks per worker register and leave again.
  constexpr int WARMUP = 64;
  {
    std::vector<Velk> warm(WARMUP);
    for (auto& v : warm) v = make_velk();
    std::vector<std::thread> pool;
    std::atomic<int> next_warm{0};
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&] {
        for (int i = next_warm++; i < WARMUP; i = next_warm++) register_one(warm[static_cast<std::size_t>(i)], port);
      });
    }
    for (auto& t : pool) t.join();
    for (auto& v : warm) {
      if (v.fd >= 0) close(v.fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long rss_warm = bench::status_kib(pid, "VmRSS:");
  long anon_warm = bench::status_kib(pid, "RssAnon:");

  std::atomic<int> ok{0}, next{0};
  double cpu_before = cpu_seconds(pid);
  auto start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = next++; i < velks; i = next++) {
        if (register_one(all[static_cast<std::size_t>(i)], port)) ++ok;
      }
    });
  }
  for (auto& t : pool) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = cpu_seconds(pid) - cpu_before;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long rss_after = bench::status_kib(pid, "VmRSS:");
  long anon_after = bench::status_kib(pid, "RssAnon:");

  std::printf("velks_registered %d of %d\n", ok.load(), velks);
  std::printf("registrations_per_second %.0f (%d client threads, %u cores)\n", ok / seconds, threads,
              std::thread::hardware_concurrency());
  std::printf("server_cpu_seconds %.2f for %.2f s wall (%.0f us per registration)\n", cpu, seconds,
              ok > 0 ? cpu * 1e6 / ok : 0.0);
  std::printf("server_rss_kib before %ld after %ld\n", rss_before, rss_after);
  if (ok > 0) {
    std::printf("server_bytes_per_registered_velk %.0f\n", (rss_after - rss_before) * 1024.0 / ok);
    std::printf("server_bytes_per_registered_velk_after_warmup %.0f (VmRSS %ld kB after %d Velks came and went)\n",
                (rss_after - rss_warm) * 1024.0 / ok, rss_warm, WARMUP);
    std::printf("server_anon_bytes_per_registered_velk %.0f (RssAnon %ld kB -> %ld kB; after the warm-up %.0f)\n",
                (anon_after - anon_before) * 1024.0 / ok, anon_before, anon_after,
                (anon_after - anon_warm) * 1024.0 / ok);
  }
  for (auto& v : all) {
    if (v.fd >= 0) close(v.fd);
  }
  bench::stop_child(pid, SIGKILL);
  return ok == velks ? 0 : 1;
}
