#pragma once
// The socket addresses at which this server's UDP socket receives, so that the
// relay never makes one of them a session member: a member is where forwarded
// payloads go, and a payload sent to our own socket comes straight back in as
// a datagram from ourselves.
//
// Precisely: an address is our own when its port is the socket's port and its
// IP is one the socket receives on:
// - bound to one IP: that IP (for an IPv6 socket, also its IPv4-mapped form
//   when it is one);
// - bound to the wildcard: every IP of a local interface (getifaddrs, read once
//   at start), every loopback IP (127.0.0.0/8 and ::1, all of which the system
//   delivers locally) and the unspecified address (which the system also sends
//   to itself); an IPv6 wildcard socket also receives IPv4, so the IPv4 ones
//   count in their IPv4-mapped form too.
// A client on one of these IPs at another port is not us and stays welcome.

#include <cstdint>
#include <vector>

#include "proto/datagram.hpp"

namespace zantvelk {

class OwnAddresses {
 public:
  OwnAddresses() = default;  // knows no address: nothing is our own

  // For a socket bound at `bound`; reads the interface list when it is a wildcard.
  static OwnAddresses of(const SocketAddress& bound);
  // As `of`, with the interface IPs given instead of read from the system.
  static OwnAddresses with_interfaces(const SocketAddress& bound, std::vector<SocketAddress> interface_ips);

  bool contains(const SocketAddress& address) const;

 private:
  bool known_ = false;
  bool wildcard_ = false;
  std::uint16_t port_ = 0;
  std::vector<SocketAddress> ips_;  // ports ignored
};

// The IPs of the local interfaces (ports 0).
std::vector<SocketAddress> local_interface_ips();

}  // namespace zantvelk
