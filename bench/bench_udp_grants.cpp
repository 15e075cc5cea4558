// A UDP relay session during a discovery flood, with many relay grants
// outstanding, against the same with no grants, in one run.
//
// The service runs in a process of its own (this program re-run as `--serve N`):
// the real start_udp_service on one io_context thread, with N grants whose
// issue times are spread over the last 179 seconds, and a thread that keeps
// granting new tokens at the rate the old ones expire (as a steady stream of
// brokerings would), so N stay outstanding and the purges every 256th datagram
// always find some to remove. Here, two flood threads send UdpDiscover at
// FLOOD datagrams per second in all and count the replies, while member a
// sends UdpData to member b at a fixed pace; b counts what arrives.
//
//   bench_udp_grants [GRANTS=500000] [PACE=20000 datagrams/s] [SECONDS=5] [FLOOD=200000 datagrams/s]
//
// Prints, for 0 grants and for GRANTS: discovery replies per second, the relay
// datagrams sent and received, and the loss. About 2 x (SECONDS + 3) seconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "bench/bench_process.hpp"
#include "bench/bench_udp_member.hpp"
#include "proto/datagram.hpp"
#include "server/state/udp_relay_grants.hpp"
#include "server/udp/udp_service.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zantvelk::DatagramType;
using zantvelk::MonoClock;
using zantvelk::SessionToken;

constexpr SessionToken TOKEN = {0x51, 0x0e, 0x9d, 0x23, 0x84, 0x6b, 0xf2, 0x17,
                                0xa9, 0x3c, 0xd0, 0x45, 0x7e, 0xb8, 0x02, 0x66};
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;
constexpr int FLOOD_THREADS = 2;
constexpr std::size_t BATCH = 32;

// Compiles against the grants table with its own insertion (this tree) and
// against a bare locked map (older trees, for a before-and-after run).
template <class Grants>
void grant(Grants& grants, const SessionToken& token, MonoClock::time_point at) {
  if constexpr (requires { grants.grant(token, at); }) {
    grants.grant(token, at);
  } else {
    std::lock_guard lock(grants.mutex);
    grants.issued_at[token] = at;
  }
}

SessionToken token_n(std::uint64_t n) {
  SessionToken t{};
  std::memcpy(t.data(), &n, sizeof n);
  t[15] = 0xEE;
  return t;
}

// --- the service: this program re-run with --serve --------------------------------

int serve(std::size_t grant_count) {
  alarm(120);  // bounded even if the benchmark that started it dies
  namespace asio = boost::asio;
  asio::io_context io(1);
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  zantvelk::tune_udp_socket(socket);
  auto grants = std::make_shared<zantvelk::UdpRelayGrants>();
  const auto now = MonoClock::now();
  // Issued in time order over the last 179 s: the oldest expire first.
  for (std::size_t i = 0; i < grant_count; ++i) {
    const auto offset = std::chrono::duration_cast<MonoClock::duration>(
        std::chrono::duration<double>(179.0 * static_cast<double>(i) / static_cast<double>(grant_count)));
    grant(*grants, token_n(i), now - 179s + offset);
  }
  grant(*grants, TOKEN, now);
  std::atomic<bool> granting{true};
  std::thread brokerings([&] {
    // As many new grants per second as expire, in steps of 10 ms.
    const double per_step = static_cast<double>(grant_count) / 179.0 / 100.0;
    double owed = 0;
    std::uint64_t next = grant_count;
    while (granting && grant_count > 0) {
      std::this_thread::sleep_for(10ms);
      owed += per_step;
      for (; owed >= 1; owed -= 1) grant(*grants, token_n(next++), MonoClock::now());
    }
  });
  std::printf("%u\n", socket.local_endpoint().port());
  std::fflush(stdout);
  // Serves until the benchmark ends this process: the group is never destroyed.
  auto* tasks = new zantvelk::TaskGroup(asio::make_strand(io));
  zantvelk::start_udp_service(std::move(socket), grants, *tasks);
  io.run();
  granting = false;
  brokerings.join();
  return 0;
}

struct Service {
  pid_t pid = -1;
  std::uint16_t port = 0;
};

bool spawn_service(Service& s, const char* self, std::size_t grants) {
  std::string line;
  if (!zantvelk::bench::spawn_reporting_child({self, "--serve", std::to_string(grants)}, 20000, s.pid, line)) return false;
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "%u", &port) != 1) return false;
  s.port = static_cast<std::uint16_t>(port);
  return true;
}

void stop_service(Service& s) { zantvelk::bench::stop_child(s.pid, SIGTERM); }

// --- clients ----------------------------------------------------------------------

int client_socket(std::uint16_t port) { return zantvelk::bench::member_socket(port, SOCKET_BUFFER_BYTES); }

std::vector<std::uint8_t> header(DatagramType type, const SessionToken& token = TOKEN) {
  return zantvelk::bench::datagram_header(type, token);
}

bool join(int fd) { return zantvelk::bench::join_session(fd, TOKEN, 10, 300); }

struct Figures {
  double discover_replies_per_s = 0;
  std::uint64_t relay_sent = 0;
  std::uint64_t relay_received = 0;
};

Figures run(std::uint16_t port, double flood_rate, double pace, std::chrono::seconds length) {
  Figures f;
  const int a = client_socket(port), b = client_socket(port);
  if (!join(a) || !join(b)) {
    std::fprintf(stderr, "join failed\n");
    return f;
  }
  std::atomic<bool> flooding{true}, receiving{true};
  std::atomic<std::uint64_t> replies{0}, received{0};

  std::vector<std::thread> flood;
  for (int t = 0; t < FLOOD_THREADS; ++t) {
    flood.emplace_back([&, t] {
      const int fd = client_socket(port);
      auto discover = header(DatagramType::UdpDiscover, token_n(1'000'000'000ull + static_cast<unsigned>(t)));
      std::vector<mmsghdr> out(BATCH);
      iovec iov{discover.data(), discover.size()};
      for (auto& m : out) m.msg_hdr = msghdr{nullptr, 0, &iov, 1, nullptr, 0, 0};
      std::vector<std::uint8_t> in(BATCH * 128);
      std::vector<iovec> in_iov(BATCH);
      std::vector<mmsghdr> in_msgs(BATCH);
      for (std::size_t i = 0; i < BATCH; ++i) {
        in_iov[i] = iovec{in.data() + i * 128, 128};
        in_msgs[i].msg_hdr = msghdr{nullptr, 0, &in_iov[i], 1, nullptr, 0, 0};
      }
      // Batches of BATCH at this thread's share of the flood rate.
      const auto every = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(BATCH * FLOOD_THREADS / flood_rate));
      auto next = Clock::now();
      while (flooding) {
        if (Clock::now() >= next) {
          sendmmsg(fd, out.data(), BATCH, MSG_DONTWAIT);
          next += every;
        }
        const int n = recvmmsg(fd, in_msgs.data(), BATCH, MSG_DONTWAIT, nullptr);
        if (n > 0) replies += static_cast<std::uint64_t>(n);
      }
      close(fd);
    });
  }
  std::thread receiver([&] {
    std::uint8_t buf[2048];
    while (receiving) {
      pollfd p{b, POLLIN, 0};
      if (poll(&p, 1, 50) == 1) {
        while (recv(b, buf, sizeof buf, MSG_DONTWAIT) > 0) ++received;
      }
    }
  });

  std::this_thread::sleep_for(500ms);  // the flood is under way
  const std::uint64_t replies_at_start = replies.load();
  auto data = header(DatagramType::UdpData);
  data.resize(data.size() + 64, 0xA5);
  const auto start = Clock::now();
  const auto end = start + length;
  const auto step = std::chrono::duration<double>(1.0 / pace);
  std::uint64_t sent = 0;
  for (auto next = start; next < end; next += std::chrono::duration_cast<Clock::duration>(step)) {
    while (Clock::now() < next) {
    }
    if (send(a, data.data(), data.size(), 0) > 0) ++sent;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.discover_replies_per_s = static_cast<double>(replies.load() - replies_at_start) / seconds;
  flooding = false;
  for (auto& t : flood) t.join();
  std::this_thread::sleep_for(300ms);  // what is in flight arrives
  receiving = false;
  receiver.join();
  f.relay_sent = sent;
  f.relay_received = received.load();
  close(a);
  close(b);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve") == 0) return serve(std::strtoull(argv[2], nullptr, 10));
  const std::size_t grants = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
  const double pace = argc > 2 ? std::atof(argv[2]) : 20000;
  const auto length = std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 5);
  const double flood_rate = argc > 4 ? std::atof(argv[4]) : 200000;
  signal(SIGPIPE, SIG_IGN);
  std::printf("relay session at %.0f datagrams/s of 64 bytes for %lld s, discovery flood of %.0f/s from %d threads\n",
              pace, static_cast<long long>(length.count()), flood_rate, FLOOD_THREADS);
  for (std::size_t n : {std::size_t{0}, grants}) {
    Service s;
    if (!spawn_service(s, "/proc/self/exe", n)) {
      std::fprintf(stderr, "could not start the service\n");
      return 1;
    }
    const Figures f = run(s.port, flood_rate, pace, length);
    stop_service(s);
    const double loss = f.relay_sent == 0 ? 1.0 : 1.0 - double(f.relay_received) / double(f.relay_sent);
    std::printf("grants %7zu: discover replies %8.0f /s, relay sent %7llu received %7llu, loss %.4f%%\n", n,
                f.discover_replies_per_s, static_cast<unsigned long long>(f.relay_sent),
                static_cast<unsigned long long>(f.relay_received), 100.0 * loss);
  }
  return 0;
}
