/*
 * Decides whether an address is one at which the bound UDP socket receives. Building the object
 * fixes the port and a list of IPs, which come from the system only for a wildcard bind; the
 * lookup then checks the port and compares IPs in a common 16-byte form. Interfaces that change
 * later are not noticed.
 */
#include "server/udp/own_addresses.hpp"

#include <ifaddrs.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace zantvelk {

namespace {

using Ip = std::array<std::uint8_t, 16>;

// The address bytes as 16, IPv4 in its IPv4-mapped IPv6 form.
Ip as_v6(const SocketAddress& a) {
  Ip ip{};
  const auto bytes = a.address_bytes();
  if (a.is_v4()) {
    ip[10] = 0xff;
    ip[11] = 0xff;
    std::copy(bytes.begin(), bytes.end(), ip.begin() + 12);
  } else {
    std::copy(bytes.begin(), bytes.end(), ip.begin());
  }
  return ip;
}

bool is_v4_mapped(const Ip& ip) {
  static constexpr std::array<std::uint8_t, 12> prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(prefix.begin(), prefix.end(), ip.begin());
}

bool is_unspecified(const Ip& ip) {
  // :: and 0.0.0.0 (mapped)
  return std::all_of(ip.begin(), ip.end(), [](std::uint8_t b) { return b == 0; }) ||
         (is_v4_mapped(ip) && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 0);
}

bool is_loopback(const Ip& ip) {
  if (is_v4_mapped(ip)) return ip[12] == 127;
  static constexpr Ip one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == one;
}

}  // namespace

OwnAddresses OwnAddresses::of(const SocketAddress& bound) {
  const Ip ip = as_v6(bound);
  return with_interfaces(bound, is_unspecified(ip) ? local_interface_ips() : std::vector<SocketAddress>{});
}

OwnAddresses OwnAddresses::with_interfaces(const SocketAddress& bound, std::vector<SocketAddress> interface_ips) {
  OwnAddresses own;
  own.known_ = true;
  own.port_ = bound.port();
  own.wildcard_ = is_unspecified(as_v6(bound));
  if (own.wildcard_) {
    own.ips_ = std::move(interface_ips);
  } else {
    // A specific bind ignores `interface_ips`; only the bound IP can match.
    own.ips_.push_back(bound);
  }
  return own;
}

bool OwnAddresses::contains(const SocketAddress& address) const {
  // The port is compared here, against the socket's own, because interface entries carry port 0
  // and are matched by IP alone.
  if (!known_ || address.port() != port_) return false;
  const Ip ip = as_v6(address);
  // An IPv4 socket never sees IPv6 sources; an IPv6 socket sees IPv4 ones only
  // in mapped form, and a plain IPv4 value compares the same way.
  if (wildcard_) {
    // Covers loopback IPs that no interface lists, such as 127.0.0.2.
    if (is_unspecified(ip) || is_loopback(ip)) return true;
  }
  return std::any_of(ips_.begin(), ips_.end(), [&](const SocketAddress& own) { return as_v6(own) == ip; });
}

std::vector<SocketAddress> local_interface_ips() {
  std::vector<SocketAddress> ips;
  ifaddrs* list = nullptr;
  // On failure the list is empty, and a wildcard bind still recognises loopback and unspecified
  // addresses.
  if (::getifaddrs(&list) != 0) return ips;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs may report an interface without an address.
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      ips.push_back(SocketAddress::from_sockaddr_in(*reinterpret_cast<const sockaddr_in*>(i->ifa_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ips.push_back(SocketAddress::from_sockaddr_in6(*reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)));
    }
  }
  ::freeifaddrs(list);
  return ips;
}

}  // namespace zantvelk
