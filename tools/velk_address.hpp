#pragma once
// HOST:PORT texts on the command line: the server to talk to and the local
// service a relay is forwarded to.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/packet.hpp"

namespace zantvelk::velk {

inline constexpr std::uint16_t DEFAULT_SERVER_PORT = 28482;
inline constexpr std::string_view DEFAULT_SERVER = "127.0.0.1:28482";

struct HostPort {
  HostPort() = default;
  HostPort(std::string h, std::uint16_t p) : host(std::move(h)), port(p) {}

  std::string host;  // a name, a dotted IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;

  // host:port, with the host in brackets when it is an IPv6 address.
  std::string text() const;
  bool operator==(const HostPort&) const = default;
};

// Accepts "host:port", "[v6]:port" and, when a default port is given, also "host",
// "[v6]" and a bare IPv6 address. Ports are 1 to 65535.
Result<HostPort, std::string> parse_host_port(std::string_view text,
                                              std::optional<std::uint16_t> default_port);

}  // namespace zantvelk::velk
