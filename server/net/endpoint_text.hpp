#pragma once
// The text of a socket address, for console lines and candidate texts: the
// same formatter the UDP discovery reply uses (proto/datagram.hpp), so the
// server and the tools write every address alike: "a.b.c.d:port" or
// "[v6addr%scope]:port" (RFC 5952, the scope only when not 0). And the way
// back, for settings that name a numeric address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/datagram.hpp"

namespace zantvelk {

inline SocketAddress socket_address_of(const boost::asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return SocketAddress::v4(address.to_v4().to_bytes(), port);
  const auto v6 = address.to_v6();
  return SocketAddress::v6(v6.to_bytes(), port, 0, static_cast<std::uint32_t>(v6.scope_id()));
}

inline std::string endpoint_text(const boost::asio::ip::address& address, std::uint16_t port) {
  return socket_address_text(socket_address_of(address, port));
}
inline std::string endpoint_text(const boost::asio::ip::tcp::endpoint& e) {
  return endpoint_text(e.address(), e.port());
}

// "a.b.c.d:port" or "[v6addr]:port" (a numeric scope id may follow the address
// after '%'); nothing for any other text.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// Decimal digits only, 0..65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port_text(std::string_view text);

}  // namespace zantvelk
