#pragma once
// A UDP socket of a test, bound on loopback, that talks to one port: a relay
// member, or a stranger (a forger) writing to a server's or node's socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto/datagram.hpp"

namespace zantvelk::test {

class UdpPeer {
 public:
  explicit UdpPeer(std::uint16_t to_port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    timeval tv{0, 300000};  // one wait for a datagram; callers retry a bounded number of times
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    to_.sin_family = AF_INET;
    to_.sin_port = htons(to_port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~UdpPeer() { ::close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }

  void send(DatagramType type, const SessionToken& token, const std::vector<std::uint8_t>& payload = {}) {
    std::vector<std::uint8_t> d(DATAGRAM_HEADER_LEN + payload.size());
    write_datagram_header(type, token, std::span(d).first<DATAGRAM_HEADER_LEN>());
    std::copy(payload.begin(), payload.end(), d.begin() + DATAGRAM_HEADER_LEN);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to_), sizeof to_);
  }

  // One datagram, or nothing after the socket's wait.
  std::optional<std::vector<std::uint8_t>> receive() {
    std::vector<std::uint8_t> got(65536);
    const auto n = ::recv(fd_, got.data(), got.size(), 0);
    if (n < 0) return std::nullopt;
    got.resize(static_cast<std::size_t>(n));
    return got;
  }

  // Joins the session of `token`: true once a UdpJoinAck came back.
  bool join(const SessionToken& token) {
    for (int i = 0; i < 20; ++i) {
      send(DatagramType::UdpJoin, token);
      auto got = receive();
      if (got && got->size() == DATAGRAM_HEADER_LEN && (*got)[4] == static_cast<std::uint8_t>(DatagramType::UdpJoinAck))
        return true;
    }
    return false;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  sockaddr_in to_{};
};

}  // namespace zantvelk::test
