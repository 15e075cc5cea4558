// Datagram relay throughput of the UDP service against a plain reference
// forwarder (bench/ref_udp_forwarder.cpp), measured in the same run on
// loopback between two members of one session.
//
// For 64- and 1200-byte payloads it measures, for both forwarders:
//   - the saturated rate: two threads send as fast as they can, the rate is
//     what the other member receives (median of five alternating trials);
//   - the loss when the sender is paced at 0.5 and 0.9 of the reference's
//     saturated rate.
// Both forwarders run in processes of their own with the same 4 MiB socket
// buffers: the service through this program re-run as `--serve` (the real
// start_udp_service on an io_context), the reference as its own binary.
// The whole run takes about 35 seconds.
//
//   bench_udp_relay [--threads N]    N: io_context threads of the service (1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

constexpr zantvelk::SessionToken TOKEN = {0x3c, 0x11, 0x8e, 0x52, 0x07, 0xd4, 0x9a, 0x61,
                                          0xb3, 0x2f, 0x70, 0xe5, 0x19, 0xc8, 0x44, 0xa6};
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;
constexpr int SATURATING_SENDERS = 2;
constexpr std::size_t SEND_BATCH = 32;
constexpr auto WARM_UP = 100ms;
constexpr auto SATURATED_TRIAL = 800ms;
constexpr int SATURATED_TRIALS = 5;
constexpr auto PACED_TRIAL = 1500ms;
constexpr auto DRAIN = 150ms;

std::string token_hex() {
  std::string s;
  char two[3];
  for (std::uint8_t b : TOKEN) {
    std::snprintf(two, sizeof two, "%02x", b);
    s += two;
  }
  return s;
}

// --- the service side: this program re-run with --serve ---------------------

int serve(int threads) {
  alarm(120);  // bounded even if the benchmark that started it dies
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  zantvelk::tune_udp_socket(socket);
  // Read back raw, as the reference does (Asio halves what Linux reports).
  int rcvbuf = 0;
  socklen_t len = sizeof rcvbuf;
  getsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  auto grants = std::make_shared<zantvelk::UdpRelayGrants>();
  grants->grant(TOKEN, zantvelk::MonoClock::now());
  std::printf("%u %d\n", socket.local_endpoint().port(), rcvbuf);
  std::fflush(stdout);
  // Serves until the benchmark ends this process: the group is never destroyed.
  auto* tasks = new zantvelk::TaskGroup(asio::make_strand(io));
  zantvelk::start_udp_service(std::move(socket), grants, *tasks);
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
  return 0;
}

// --- forwarder processes -------------------------------------------------------

struct Forwarder {
  const char* name;
  pid_t pid = -1;
  std::uint16_t port = 0;
  int rcvbuf = 0;
};

bool spawn_forwarder(Forwarder& f, std::vector<std::string> args) {
  std::string line;
  if (!zantvelk::bench::spawn_reporting_child(std::move(args), 5000, f.pid, line)) return false;
  unsigned port = 0;
  if (std::sscanf(line.c_str(), "%u %d", &port, &f.rcvbuf) != 2) return false;
  f.port = static_cast<std::uint16_t>(port);
  return true;
}

void stop_forwarder(Forwarder& f) { zantvelk::bench::stop_child(f.pid, SIGTERM); }

// --- members -------------------------------------------------------------------

int member_socket(std::uint16_t forwarder_port) {
  return zantvelk::bench::member_socket(forwarder_port, SOCKET_BUFFER_BYTES);
}

std::vector<std::uint8_t> header(zantvelk::DatagramType type) { return zantvelk::bench::datagram_header(type, TOKEN); }

bool join(int fd) { return zantvelk::bench::join_session(fd, TOKEN, 5, 500); }

struct Members {
  int a = -1;  // sends
  int b = -1;  // receives
};

// --- one trial -------------------------------------------------------------------

struct TrialResult {
  double rate = 0;     // datagrams per second received by b after the warm-up
  double offered = 0;  // datagrams per second a sent
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  double loss() const { return sent == 0 ? 0 : 1.0 - double(received) / double(sent); }
};

// Sends UdpData with `payload` bytes from a, at `pace` datagrams per second
// (0: as fast as SATURATING_SENDERS threads can), and counts what b receives.
TrialResult run_trial(const Members& m, std::size_t payload, double pace, Clock::duration length) {
  std::vector<std::uint8_t> data = header(zantvelk::DatagramType::UdpData);
  data.resize(data.size() + payload, 0xA5);

  std::atomic<bool> sending{true}, receiving{true};
  std::atomic<std::uint64_t> sent{0}, received{0};

  std::thread receiver([&] {
    constexpr std::size_t N = 64;
    std::vector<std::uint8_t> buffers(N * 2048);
    iovec iov[N];
    mmsghdr msgs[N];
    for (std::size_t i = 0; i < N; ++i) {
      iov[i] = {buffers.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (receiving.load(std::memory_order_relaxed)) {
      const int n = recvmmsg(m.b, msgs, N, MSG_DONTWAIT, nullptr);
      if (n > 0) {
        std::uint64_t good = 0;
        for (int i = 0; i < n; ++i) good += msgs[i].msg_len == payload;
        received.fetch_add(good, std::memory_order_relaxed);
      }
      // No sleeping: a waiting receiver would make every forwarded datagram
      // pay for waking it up, inside the forwarder's send, which loopback
      // charges to the forwarder but a remote member never would.
    }
  });

  auto send_loop = [&](double per_second) {
    iovec iov{data.data(), data.size()};
    mmsghdr msgs[SEND_BATCH];
    for (auto& msg : msgs) {
      msg = {};
      msg.msg_hdr.msg_iov = &iov;
      msg.msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    std::uint64_t mine = 0;
    while (sending.load(std::memory_order_relaxed)) {
      std::size_t want = SEND_BATCH;
      if (per_second > 0) {
        const double due = per_second * std::chrono::duration<double>(Clock::now() - start).count();
        if (due <= double(mine)) {
          std::this_thread::yield();
          continue;
        }
        want = std::min<std::size_t>(SEND_BATCH, static_cast<std::size_t>(due - double(mine)) + 1);
      }
      const int n = sendmmsg(m.a, msgs, static_cast<unsigned>(want), 0);
      if (n > 0) mine += static_cast<std::uint64_t>(n);
    }
    sent.fetch_add(mine);
  };

  const auto send_start = Clock::now();
  std::vector<std::thread> senders;
  if (pace > 0) {
    senders.emplace_back(send_loop, pace);
  } else {
    for (int i = 0; i < SATURATING_SENDERS; ++i) senders.emplace_back(send_loop, 0.0);
  }
  std::this_thread::sleep_for(WARM_UP);
  const auto window_start = Clock::now();
  const std::uint64_t received_at_start = received.load();
  std::this_thread::sleep_for(length);
  const std::uint64_t received_at_end = received.load();
  const auto window_end = Clock::now();
  sending = false;
  for (auto& t : senders) t.join();
  const auto send_end = Clock::now();
  std::this_thread::sleep_for(DRAIN);
  receiving = false;
  receiver.join();

  TrialResult r;
  r.rate = double(received_at_end - received_at_start) /
           std::chrono::duration<double>(window_end - window_start).count();
  r.sent = sent.load();
  r.offered = double(r.sent) / std::chrono::duration<double>(send_end - send_start).count();
  r.received = received.load();
  return r;
}

TrialResult median_by_rate(std::vector<TrialResult> trials) {
  std::sort(trials.begin(), trials.end(), [](const auto& x, const auto& y) { return x.rate < y.rate; });
  return trials[trials.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--serve") == 0 && i + 1 < argc) return serve(std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
  }
  alarm(90);  // the whole run is bounded

  Forwarder ref{"reference"}, service{"service"};
  if (!spawn_forwarder(ref, {ZV_BENCH_DIR "/ref_udp_forwarder", token_hex()}) ||
      !spawn_forwarder(service, {"/proc/self/exe", "--serve", std::to_string(threads)})) {
    std::fprintf(stderr, "could not start the forwarders\n");
    stop_forwarder(ref);
    stop_forwarder(service);
    return 1;
  }
  Forwarder* forwarders[2] = {&ref, &service};
  Members members[2];
  for (int f = 0; f < 2; ++f) {
    members[f] = {member_socket(forwarders[f]->port), member_socket(forwarders[f]->port)};
    if (!join(members[f].a) || !join(members[f].b)) {
      std::fprintf(stderr, "%s: join not acknowledged\n", forwarders[f]->name);
      stop_forwarder(ref);
      stop_forwarder(service);
      return 1;
    }
  }
  std::printf("UDP relay on loopback, socket receive buffer: reference %d, service %d bytes; service threads %d\n",
              ref.rcvbuf, service.rcvbuf, threads);

  bool aims_met = true;
  for (std::size_t payload : {std::size_t{64}, std::size_t{1200}}) {
    std::vector<TrialResult> saturated[2];
    for (int t = 0; t < SATURATED_TRIALS; ++t)
      for (int f = 0; f < 2; ++f) saturated[f].push_back(run_trial(members[f], payload, 0, SATURATED_TRIAL));
    TrialResult best[2];
    for (int f = 0; f < 2; ++f) best[f] = median_by_rate(saturated[f]);

    TrialResult paced[2][2];
    const double fractions[2] = {0.5, 0.9};
    for (int p = 0; p < 2; ++p)
      for (int f = 0; f < 2; ++f)
        paced[f][p] = run_trial(members[f], payload, fractions[p] * best[0].rate, PACED_TRIAL);

    std::printf("\npayload %zu bytes\n", payload);
    std::printf("  %-10s %12s %12s %9s %16s %16s\n", "forwarder", "offered/s", "saturated/s", "loss",
                "loss at 0.5 ref", "loss at 0.9 ref");
    for (int f = 0; f < 2; ++f) {
      std::printf("  %-10s %12.0f %12.0f %8.2f%% %15.3f%% %15.3f%%\n", forwarders[f]->name, best[f].offered,
                  best[f].rate, 100 * best[f].loss(), 100 * paced[f][0].loss(), 100 * paced[f][1].loss());
    }
    const double ratio = best[1].rate / best[0].rate;
    std::printf("  service/reference saturated: %.2fx  (pace 0.5 = %.0f/s, 0.9 = %.0f/s)\n", ratio,
                0.5 * best[0].rate, 0.9 * best[0].rate);
    aims_met = aims_met && ratio >= 1.2 && paced[1][0].received == paced[1][0].sent &&
               paced[1][1].loss() <= paced[0][1].loss();
  }
  std::printf("\naims (>= 1.2x saturated, no loss at 0.5, no more loss than the reference at 0.9): %s\n",
              aims_met ? "met" : "NOT met");

  for (auto& m : members) {
    close(m.a);
    close(m.b);
  }
  stop_forwarder(ref);
  stop_forwarder(service);
  return 0;
}
