#pragma once
// UDP datagram codec: the 21-byte header, the acceptance rules for received
// datagrams, the two replies the server builds, and the socket-address value
// with its text form. Pure: no I/O, no allocation, no exceptions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <netinet/in.h>
#include <sys/socket.h>

#include "proto/session_token.hpp"

namespace zantvelk {

inline constexpr std::array<std::uint8_t, 4> DATAGRAM_MAGIC = {'Z', 'A', 'N', 'T'};
inline constexpr std::size_t DATAGRAM_HEADER_LEN = 21;

enum class DatagramType : std::uint8_t {
  UdpDiscover = 1,
  UdpDiscoverReply = 2,
  UdpJoin = 5,
  UdpJoinAck = 6,
  UdpData = 7,
};

// One accepted datagram. `body` views the bytes after the header in the buffer
// that was parsed, so it lives only as long as that buffer.
struct Datagram {
  DatagramType type = DatagramType::UdpDiscover;
  SessionToken token{};
  std::span<const std::uint8_t> body;
};

// Applies the acceptance rules; nothing means drop. Only UdpDiscover and
// UdpJoin (exactly a header) and UdpData (a header and at least one byte) pass:
// the server's own reply types are never accepted from the network.
std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> bytes);

// The payload a UdpData carries: everything after the header. The datagram
// must have passed parse_datagram as UdpData.
inline std::span<const std::uint8_t> forwarded_payload(std::span<const std::uint8_t> udp_data) {
  return udp_data.subspan(DATAGRAM_HEADER_LEN);
}

// Writes magic, type and token into the first 21 bytes of `out`.
void write_datagram_header(DatagramType type, const SessionToken& token,
                           std::span<std::uint8_t, DATAGRAM_HEADER_LEN> out);

// An IPv4 or IPv6 socket address. Equality compares family, address and port,
// and for IPv6 also flow information and scope id, as the kernel reports them.
class SocketAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  SocketAddress() = default;  // 0.0.0.0:0
  static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
  static SocketAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                          std::uint32_t flow_info = 0, std::uint32_t scope_id = 0);
  // Nothing for a family other than AF_INET/AF_INET6 or a length too short for it.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* address, socklen_t length);
  static SocketAddress from_sockaddr_in(const sockaddr_in& address);
  static SocketAddress from_sockaddr_in6(const sockaddr_in6& address);

  // Fills `out` and returns the length to hand to the kernel.
  socklen_t to_sockaddr(sockaddr_storage& out) const;

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  // The first 4 bytes for IPv4, all 16 for IPv6.
  std::span<const std::uint8_t> address_bytes() const {
    return std::span<const std::uint8_t>(address_).first(is_v4() ? 4 : 16);
  }
  std::uint16_t port() const { return port_; }
  std::uint32_t flow_info() const { return flow_info_; }
  std::uint32_t scope_id() const { return scope_id_; }

  bool operator==(const SocketAddress& other) const;

 private:
  Family family_ = Family::V4;
  std::uint16_t port_ = 0;
  std::array<std::uint8_t, 16> address_{};  // IPv4 uses the first 4 bytes, the rest stay 0
  std::uint32_t flow_info_ = 0;             // IPv6 only
  std::uint32_t scope_id_ = 0;              // IPv6 only
};

// "[" + 39 hex characters + "%" + 10 digits + "]:" + 5 digits.
inline constexpr std::size_t MAX_SOCKET_ADDRESS_TEXT_LEN = 58;

// Writes the text form into `out` and returns its length: IPv4 "a.b.c.d:port";
// IPv6 "[address%scope]:port" with the address in RFC 5952 form, "%scope" only
// when the scope id is not 0, and never the flow label.
std::size_t write_socket_address_text(const SocketAddress& address,
                                      std::span<char, MAX_SOCKET_ADDRESS_TEXT_LEN> out);
std::string socket_address_text(const SocketAddress& address);

inline constexpr std::size_t MAX_DISCOVER_REPLY_LEN = DATAGRAM_HEADER_LEN + 1 + MAX_SOCKET_ADDRESS_TEXT_LEN;

// UdpDiscoverReply: header, the text length n, then the text of `source`.
// Returns the 22 + n bytes written at the front of `out`.
std::span<const std::uint8_t> build_discover_reply(const SessionToken& token, const SocketAddress& source,
                                                   std::span<std::uint8_t, MAX_DISCOVER_REPLY_LEN> out);

// UdpJoinAck: exactly the header with type 6.
std::span<const std::uint8_t> build_join_ack(const SessionToken& token,
                                             std::span<std::uint8_t, DATAGRAM_HEADER_LEN> out);

}  // namespace zantvelk
