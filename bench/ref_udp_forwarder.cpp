// Reference datagram forwarder for bench_udp_relay: the plainest possible
// receive-check-send loop, one recvfrom and one sendto per datagram, for one
// session whose token is given on the command line.
//
//   ref_udp_forwarder TOKEN_HEX32
//
// Binds 127.0.0.1 on an ephemeral port with 4 MiB socket buffers, prints
// "PORT RCVBUF" on standard output, then acknowledges UdpJoin (type 5) from up
// to two member addresses and forwards the payload of every UdpData (type 7)
// from one member to the other. Ends by itself after two minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned char token[16];
  if (argc != 2 || std::strlen(argv[1]) != 32) {
    std::fprintf(stderr, "usage: ref_udp_forwarder TOKEN_HEX32\n");
    return 2;
  }
  for (int i = 0; i < 16; ++i) {
    unsigned value = 0;
    std::sscanf(argv[1] + 2 * i, "%2x", &value);
    token[i] = static_cast<unsigned char>(value);
  }
  alarm(120);  // bounded even if the benchmark that started it dies

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int buffer_bytes = 4 * 1024 * 1024;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 1;
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  int rcvbuf = 0;
  len = sizeof rcvbuf;
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len);
  std::printf("%u %d\n", ntohs(local.sin_port), rcvbuf);
  std::fflush(stdout);

  static unsigned char buffer[65536];
  sockaddr_in members[2]{};
  int member_count = 0;
  for (;;) {
    sockaddr_in source{};
    socklen_t source_len = sizeof source;
    const ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&source), &source_len);
    if (n < 21 || std::memcmp(buffer, "ZANT", 4) != 0 || std::memcmp(buffer + 5, token, 16) != 0) continue;
    if (buffer[4] == 5 && n == 21) {
      bool known = false;
      for (int i = 0; i < member_count; ++i) known = known || same(members[i], source);
      if (!known && member_count == 2) continue;
      if (!known) members[member_count++] = source;
      buffer[4] = 6;
      sendto(fd, buffer, 21, 0, reinterpret_cast<sockaddr*>(&source), sizeof source);
    } else if (buffer[4] == 7 && n > 21 && member_count == 2) {
      const sockaddr_in* destination = same(source, members[0])   ? &members[1]
                                       : same(source, members[1]) ? &members[0]
                                                                  : nullptr;
      if (destination == nullptr) continue;
      sendto(fd, buffer + 21, static_cast<std::size_t>(n - 21), 0, reinterpret_cast<const sockaddr*>(destination),
             sizeof *destination);
    }
  }
}
