// A minimal reference relay to measure the relay data path against: one
// thread, one edge-triggered epoll set, an 8 KiB buffer per direction, read
// and send, half-close passed on with shutdown(SHUT_WR).
//
// Listens on 127.0.0.1 (an ephemeral port unless one is given), prints the
// port on standard output, pairs connections in the order they are accepted
// (1st with 2nd, 3rd with 4th, ...) and relays each pair until both directions
// have ended or one fails. Exits when standard input reaches end of file.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ref_loopback_listener.hpp"

namespace {

constexpr std::size_t BUFFER_SIZE = 8192;

struct Direction {
  int from = -1;
  int to = -1;
  char buffer[BUFFER_SIZE];
  std::size_t begin = 0;
  std::size_t end = 0;
  bool input_ended = false;
  bool done = false;
};

struct Pair;

// Marks what an epoll event refers to: the listener, standard input, or one
// side of a pair.
struct Tag {
  Pair* pair;
  int kind;  // 0 listener, 1 stdin, 2 a side of a pair
};

struct Pair {
  Direction forward;   // first accepted -> second accepted
  Direction backward;  // second -> first
  Tag tag{this, 2};
  bool closed = false;
};


// Moves as much as possible through one direction; stops at EAGAIN on either
// side (edge-triggered: the next edge resumes it). Returns false on an error.
bool pump(Direction& d) {
  while (!d.done) {
    if (d.begin == d.end) {
      if (d.input_ended) {
        if (::shutdown(d.to, SHUT_WR) != 0 && errno != ENOTCONN) return false;
        d.done = true;
        return true;
      }
      const ssize_t n = ::read(d.from, d.buffer, BUFFER_SIZE);
      if (n > 0) {
        d.begin = 0;
        d.end = static_cast<std::size_t>(n);
      } else if (n == 0) {
        d.input_ended = true;
      } else if (errno == EAGAIN) {
        return true;
      } else if (errno != EINTR) {
        return false;
      }
      continue;
    }
    const ssize_t n = ::send(d.to, d.buffer + d.begin, d.end - d.begin, MSG_NOSIGNAL);
    if (n > 0) {
      d.begin += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      return true;
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int listener =
      listen_on_loopback(argc > 1 ? static_cast<uint16_t>(std::atoi(argv[1])) : 0, 1024, "ref_epoll_relay: bind/listen");
  if (listener < 0) return 1;

  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  Tag listener_tag{nullptr, 0};
  Tag stdin_tag{nullptr, 1};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listener_tag;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &ev);
  ev.data.ptr = &stdin_tag;
  ::epoll_ctl(epoll, EPOLL_CTL_ADD, STDIN_FILENO, &ev);

  int waiting = -1;  // an accepted connection still without its partner
  epoll_event events[64];
  std::vector<Pair*> closed;
  for (;;) {
    // Freed only now: an event for them may have been in the last batch.
    for (Pair* pair : closed) delete pair;
    closed.clear();
    const int count = ::epoll_wait(epoll, events, 64, -1);
    if (count < 0 && errno == EINTR) continue;
    for (int i = 0; i < count; ++i) {
      auto* tag = static_cast<Tag*>(events[i].data.ptr);
      if (tag->kind == 1) return 0;
      if (tag->kind == 0) {
        for (;;) {
          const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          const int one = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          if (waiting < 0) {
            waiting = fd;
            continue;
          }
          auto* pair = new Pair;
          pair->forward.from = pair->backward.to = waiting;
          pair->forward.to = pair->backward.from = fd;
          waiting = -1;
          // Both sides are watched for input and output once, edge-triggered;
          // registering reports the current state, so bytes that arrived
          // before it are not missed.
          epoll_event side{};
          side.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          side.data.ptr = &pair->tag;
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, pair->forward.from, &side);
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, pair->forward.to, &side);
        }
        continue;
      }
      Pair* pair = tag->pair;
      if (pair->closed) continue;
      const bool ok = pump(pair->forward) && pump(pair->backward);
      if (!ok || (pair->forward.done && pair->backward.done)) {
        ::close(pair->forward.from);  // also leaves the epoll set
        ::close(pair->forward.to);
        pair->closed = true;
        closed.push_back(pair);
      }
    }
  }
}
