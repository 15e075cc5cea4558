// A minimal reference for presence-query churn: one thread, one edge-triggered
// epoll set, nothing else. Per connection: accept, no-delay on, read one framed
// PresenceQuery, answer with a PresenceReply (the IDs found in an empty
// registry, as a lookup under a lock), close. Framing and codec are the server's own
// (proto/), so what the server costs beyond this is its runtime and its sessions.
//
//   ref_epoll_presence [PORT]
//
// Listens on 127.0.0.1 with the server's backlog of 128 (an ephemeral port
// unless one is given), prints the port on standard output, and exits when
// standard input reaches end of file, or after ten minutes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "proto/packet.hpp"
#include "ref_loopback_listener.hpp"

namespace {

using namespace zantvelk;

constexpr int BACKLOG = 128;
constexpr std::size_t MAX_QUERY_FRAME = 4 + 4096;

struct Connection {
  int fd = -1;
  std::size_t got = 0;
  std::uint8_t buffer[MAX_QUERY_FRAME];
};

std::mutex registry_mutex;
std::unordered_set<VelkId> registry;

// Answers once the whole frame is in; true when the connection is finished.
bool serve(Connection& c) {
  for (;;) {
    const std::size_t want = c.got < 4 ? 4 : 4 + ((std::size_t{c.buffer[0]} << 24) | (std::size_t{c.buffer[1]} << 16) |
                                                  (std::size_t{c.buffer[2]} << 8) | c.buffer[3]);
    if (want > MAX_QUERY_FRAME) return true;
    if (c.got >= 4 && c.got == want) break;
    const ssize_t n = ::recv(c.fd, c.buffer + c.got, want - c.got, 0);
    if (n > 0) {
      c.got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    return true;  // end of stream or error
  }
  auto packet = decode_packet(std::span<const std::uint8_t>(c.buffer + 4, c.got - 4));
  if (!packet.has_value()) return true;
  auto* query = std::get_if<msg::PresenceQuery>(&*packet);
  if (!query) return true;
  msg::PresenceReply reply;
  {
    std::lock_guard lock(registry_mutex);
    for (auto id : query->velk_ids) {
      if (registry.contains(id)) reply.velk_ids.push_back(id);
    }
  }
  auto body = encode_packet(Packet{std::move(reply)});
  if (!body.has_value()) return true;
  std::uint8_t frame[4 + 512];
  const std::size_t n = body->size();
  if (n > sizeof frame - 4) return true;
  frame[0] = static_cast<std::uint8_t>(n >> 24);
  frame[1] = static_cast<std::uint8_t>(n >> 16);
  frame[2] = static_cast<std::uint8_t>(n >> 8);
  frame[3] = static_cast<std::uint8_t>(n);
  std::memcpy(frame + 4, body->data(), n);
  (void)::send(c.fd, frame, 4 + n, MSG_NOSIGNAL);  // a small reply fits the empty send buffer
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int listener =
      listen_on_loopback(argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0, BACKLOG, "ref_epoll_presence: bind/listen");
  if (listener < 0) return 1;

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  static int stdin_tag;
  ev.data.ptr = &stdin_tag;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, STDIN_FILENO, &ev);

  std::vector<Connection*> spare;  // finished connections, reused
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  epoll_event events[256];
  while (std::chrono::steady_clock::now() < end) {
    const int n = ::epoll_wait(ep, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &stdin_tag) {
        char b[64];
        if (::read(STDIN_FILENO, b, sizeof b) <= 0) return 0;
        continue;
      }
      if (tag == nullptr) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          Connection* c = spare.empty() ? new Connection : spare.back();
          if (!spare.empty()) spare.pop_back();
          c->fd = fd;
          c->got = 0;
          if (serve(*c)) {  // the query is often there already
            ::close(fd);
            spare.push_back(c);
            continue;
          }
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
          cev.data.ptr = c;
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      auto* c = static_cast<Connection*>(tag);
      if (serve(*c)) {
        ::close(c->fd);
        spare.push_back(c);
      }
    }
  }
  return 0;
}
