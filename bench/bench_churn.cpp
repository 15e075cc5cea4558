// Presence-query churn against a server started elsewhere: each exchange is a
// new connection, one framed PresenceQuery, its reply, the server's close.
// Raw non-blocking sockets and one epoll set per client thread, so the client
// costs as little as it can and the server is what is measured.
//
//   bench_churn --port P [--pid PID] [--threads T] [--concurrency C] [--seconds S]
//
// C connections in flight per thread (default 16, 4 threads), from source
// addresses 127.0.0.2 and up in turn so that no address nears the server's
// per-address limit. After half a second of warm-up, counts the exchanges of
// S seconds (default 3). With --pid, also the CPU time that process spent in
// the same window. Prints "churn.rate N per_s", "churn.server_cpu N
// us_per_conn" and "churn.errors N count". Loopback only; stops by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "proto/packet.hpp"
#include "server/net/framing.hpp"

namespace {

using namespace zantvelk;
using Clock = std::chrono::steady_clock;

std::atomic<bool> counting{false};
std::atomic<bool> stopping{false};
std::atomic<std::uint64_t> completed{0};
std::atomic<std::uint64_t> failed{0};
std::atomic<std::uint32_t> next_source{0};

struct Exchange {
  int fd = -1;
  bool sent = false;
  std::size_t got = 0;
  std::uint8_t reply[256];
};

std::vector<std::uint8_t> query_frame() {
  const Packet query{msg::PresenceQuery{{123456789, 234567890, 345678901}, ""}};
  PacketError error;
  return frame_bytes(query, error);
}

bool open_exchange(int ep, Exchange& x, std::uint16_t port) {
  x = Exchange{};
  x.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (x.fd < 0) return false;
  int one = 1;
  ::setsockopt(x.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The port is chosen at connect time, per destination: far more connections
  // than one address's ephemeral ports could give.
  ::setsockopt(x.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7F000002u + next_source.fetch_add(1) % 250);
  ::bind(x.fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(port);
  if (::connect(x.fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
    ::close(x.fd);
    x.fd = -1;
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
  ev.data.ptr = &x;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, x.fd, &ev);
  return true;
}

// Moves one exchange on; true when it has ended (well or not).
bool step(Exchange& x, const std::vector<std::uint8_t>& frame, bool& ok) {
  if (!x.sent) {
    const ssize_t n = ::send(x.fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINPROGRESS)) return false;
    if (n != static_cast<ssize_t>(frame.size())) return ok = false, true;
    x.sent = true;
  }
  for (;;) {
    const ssize_t n = ::recv(x.fd, x.reply + x.got, sizeof x.reply - x.got, 0);
    if (n > 0) {
      x.got += static_cast<std::size_t>(n);
      if (x.got == sizeof x.reply) return ok = false, true;
      continue;
    }
    if (n < 0 && errno == EAGAIN) return false;
    // End of stream: the server answered and closed. A reply is a frame of a
    // PresenceReply (type 16) of at least its count.
    ok = n == 0 && x.got >= 5 && x.reply[4] == 16;
    return true;
  }
}

void client(std::uint16_t port, std::size_t concurrency, Clock::time_point end) {
  const auto frame = query_frame();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Exchange> exchanges(concurrency);
  for (auto& x : exchanges) {
    if (!open_exchange(ep, x, port)) failed.fetch_add(1);
  }
  epoll_event events[128];
  while (Clock::now() < end && !stopping.load(std::memory_order_relaxed)) {
    const int n = ::epoll_wait(ep, events, 128, 100);
    for (int i = 0; i < n; ++i) {
      auto& x = *static_cast<Exchange*>(events[i].data.ptr);
      bool ok = false;
      if (!step(x, frame, ok)) continue;
      ::close(x.fd);
      if (counting.load(std::memory_order_relaxed)) (ok ? completed : failed).fetch_add(1);
      if (!open_exchange(ep, x, port)) failed.fetch_add(1);
    }
  }
  for (auto& x : exchanges) {
    if (x.fd >= 0) ::close(x.fd);
  }
  ::close(ep);
}

// utime + stime of all threads of `pid`, in seconds.
double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  int pid = 0;
  std::size_t threads = 4, concurrency = 16;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--port") port = static_cast<std::uint16_t>(std::atoi(v));
    else if (a == "--pid") pid = std::atoi(v);
    else if (a == "--threads") threads = static_cast<std::size_t>(std::atoi(v));
    else if (a == "--concurrency") concurrency = static_cast<std::size_t>(std::atoi(v));
    else if (a == "--seconds") seconds = std::atof(v);
  }
  if (port == 0 || threads == 0 || threads > 64 || concurrency == 0 || concurrency > 1024 || seconds <= 0 ||
      seconds > 60) {
    std::fprintf(stderr, "usage: bench_churn --port P [--pid PID] [--threads T] [--concurrency C] [--seconds S]\n");
    return 2;
  }
  const auto warm_up = std::chrono::milliseconds(500);
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (std::size_t t = 0; t < threads; ++t) {
    clients.emplace_back(client, port, concurrency, start + warm_up + window + std::chrono::seconds(1));
  }
  std::this_thread::sleep_until(start + warm_up);
  const double cpu0 = pid ? cpu_seconds(pid) : 0;
  const auto t0 = Clock::now();
  counting = true;
  std::this_thread::sleep_until(t0 + window);
  counting = false;
  const auto t1 = Clock::now();
  const double cpu1 = pid ? cpu_seconds(pid) : 0;
  stopping = true;
  for (auto& c : clients) c.join();
  const double elapsed = std::chrono::duration<double>(t1 - t0).count();
  const double n = static_cast<double>(completed.load());
  std::printf("churn.rate %.1f per_s\n", n / elapsed);
  if (pid) std::printf("churn.server_cpu %.2f us_per_conn\n", n > 0 ? (cpu1 - cpu0) * 1e6 / n : 0.0);
  std::printf("churn.errors %llu count\n", static_cast<unsigned long long>(failed.load()));
  return completed.load() > 0 ? 0 : 1;
}
