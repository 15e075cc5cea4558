#pragma once
// One member of a UDP relay session as the UDP benchmarks play it: a socket on
// 127.0.0.1 connected to the service, the datagram header it sends, and the
// join that makes the service relay for it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <vector>

#include "proto/datagram.hpp"

namespace zantvelk::bench {

// Send and receive buffers of buffer_bytes each, so a burst is not lost in
// the member's own socket.
inline int member_socket(std::uint16_t service_port, int buffer_bytes) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(service_port);
  connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline std::vector<std::uint8_t> datagram_header(DatagramType type, const SessionToken& token) {
  std::vector<std::uint8_t> b(DATAGRAM_HEADER_LEN);
  write_datagram_header(type, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(b));
  return b;
}

// Sends UdpJoin up to `attempts` times, waiting wait_ms for its acknowledgement each time.
inline bool join_session(int fd, const SessionToken& token, int attempts, int wait_ms) {
  const auto join = datagram_header(DatagramType::UdpJoin, token);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    send(fd, join.data(), join.size(), 0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) == 1) {
      std::uint8_t ack[64];
      if (recv(fd, ack, sizeof ack, 0) == 21 && ack[4] == 6) return true;
    }
  }
  return false;
}

}  // namespace zantvelk::bench
