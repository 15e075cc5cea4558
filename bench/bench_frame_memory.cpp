// The server's resident memory under connections that each hold the largest
// frame they can and never finish it, and after they close.
//
//   bench_frame_memory [CONNECTIONS=4096] [MODE=both] [SERVER=the built server]
//
// MODE: "first" (the frame is the connection's first message), "registered"
// (the Velk registers first, then begins the frame on its registered
// connection) or "both" (half of each). Connections come from 127.1.x.y, at
// most 64 per source address, so admission lets all of them in. Each sends the
// prefix of the largest body any message has and all of that body but its last
// byte. Starts the server on 127.0.0.1:0, reads its VmRSS from /proc before,
// while they hold (the peak), and after they have all closed, and prints how
// many connections the server kept and how many it closed. Loopback only;
// every wait is bounded; well under a minute.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_process.hpp"
#include "bench/signed_register.hpp"
#include "proto/packet.hpp"
#include "server/net/framing.hpp"
#include "proto/registration_proof.hpp"

using namespace zantvelk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A Register for a fresh key, signed now: the whole frame.
std::vector<std::uint8_t> fresh_register() {
  const msg::Register r = bench::signed_register();
  PacketError error;
  return frame_bytes(Packet{r}, error);
}

int connect_from(unsigned index, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (index / 64 + 1));  // 64 per address
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const auto sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads the RegisterAck frame (6 bytes on the wire) or fails.
bool registered(int fd) {
  std::uint8_t ack[6];
  std::size_t have = 0;
  while (have < sizeof ack) {
    const auto n = ::recv(fd, ack + have, sizeof ack - have, 0);
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return ack[4] == 2;
}

// True when the server has closed the connection (end of stream or reset).
bool closed_by_server(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  std::uint8_t b;
  return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Polls VmRSS until it has not changed by more than 1% for 500 ms (at most `limit`).
long settled_rss(pid_t pid, std::chrono::milliseconds limit, long* peak) {
  const auto end = Clock::now() + limit;
  long last = bench::status_kib(pid, "VmRSS:");
  auto stable_since = Clock::now();
  while (Clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    const long now = bench::status_kib(pid, "VmRSS:");
    if (peak) *peak = std::max(*peak, now);
    if (std::labs(now - last) > last / 100) {
      last = now;
      stable_since = Clock::now();
    } else if (Clock::now() - stable_since >= 500ms) {
      return now;
    }
  }
  return bench::status_kib(pid, "VmRSS:");
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned connections = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4096;
  const std::string mode = argc > 2 ? argv[2] : "both";
  const char* server = argc > 3 ? argv[3] : ZV_SERVER_BIN;
  signal(SIGPIPE, SIG_IGN);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);

  const bench::ListeningServer started = bench::start_listening_server(server, 120);
  if (started.port == 0) return 1;
  pid_t pid = started.pid;
  const std::uint16_t port = started.port;

  // The largest body: a CandidateReport with two full texts, all but its last byte.
  const std::string text(MAX_STRING_LEN, 'x');
  PacketError error;
  auto frame = frame_bytes(Packet{msg::CandidateReport{{}, text, text}}, error);
  frame.pop_back();

  std::vector<std::vector<std::uint8_t>> registers;
  for (unsigned i = 0; i < connections; ++i) {
    const bool reg = mode == "registered" || (mode == "both" && i % 2 == 1);
    registers.push_back(reg ? fresh_register() : std::vector<std::uint8_t>{});
  }
  std::this_thread::sleep_for(200ms);
  const long cold = bench::status_kib(pid, "VmRSS:");
  // Warm-up: as many ordinary connections as the attack will make (each a
  // registration, all open at once, then closed), so that what connections of
  // any kind leave behind in the allocator (thread arenas, freed session
  // frames) is in the level before, and what remains after the attack is what
  // its frames left.
  {
    std::vector<int> warm(connections, -1);
    std::vector<std::thread> ws;
    for (unsigned t = 0; t < 8; ++t) {
      ws.emplace_back([&, t] {
        for (unsigned i = t; i < connections; i += 8) {
          const int fd = connect_from(i, port);
          if (fd < 0) continue;
          const auto reg = fresh_register();
          if (send_all(fd, reg.data(), reg.size())) registered(fd);
          warm[i] = fd;
        }
      });
    }
    for (auto& w : ws) w.join();
    for (int fd : warm) {
      if (fd >= 0) ::close(fd);
    }
  }
  const long before = settled_rss(pid, 5s, nullptr);

  const auto t0 = Clock::now();
  std::vector<int> fds(connections, -1);
  unsigned refused_registration = 0;
  // A few threads, so that 4096 connections are in place well within the
  // first-message limit of the server.
  constexpr unsigned THREADS = 8;
  std::vector<std::thread> workers;
  std::vector<unsigned> refused(THREADS, 0);
  for (unsigned t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      for (unsigned i = t; i < connections; i += THREADS) {
        const int fd = connect_from(i, port);
        if (fd < 0) continue;
        fds[i] = fd;
        if (!registers[i].empty()) {
          if (!send_all(fd, registers[i].data(), registers[i].size()) || !registered(fd)) {
            ++refused[t];
            continue;
          }
        }
        send_all(fd, frame.data(), frame.size());  // the server may close it midway
      }
    });
  }
  for (auto& w : workers) w.join();
  for (unsigned r : refused) refused_registration += r;
  const double setup_s = std::chrono::duration<double>(Clock::now() - t0).count();

  long peak = bench::status_kib(pid, "VmRSS:");
  const long holding = settled_rss(pid, 5s, &peak);
  unsigned open = 0, closed = 0;
  for (int fd : fds) {
    if (fd < 0) continue;
    (closed_by_server(fd) ? closed : open)++;
  }
  const long hwm = bench::status_kib(pid, "VmHWM:");

  for (int& fd : fds) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  const long after = settled_rss(pid, 10s, nullptr);
  bench::stop_child(pid, SIGTERM);

  std::printf("connections %u (%s), set up in %.2f s, registrations refused %u\n", connections, mode.c_str(),
              setup_s, refused_registration);
  std::printf("held by the server %u, closed by it %u\n", open, closed);
  std::printf("server_rss_mib at start %.1f, after a warm-up of %u ordinary connections %.1f\n", cold / 1024.0,
              connections, before / 1024.0);
  std::printf("server_rss_mib before %.1f  holding %.1f  peak %.1f (VmHWM %.1f)  after close %.1f (%.1f%% of before)\n",
              before / 1024.0, holding / 1024.0, peak / 1024.0, hwm / 1024.0, after / 1024.0,
              100.0 * static_cast<double>(after) / static_cast<double>(before));
  return 0;
}
