#pragma once
// What the UDP service tells whoever watches it, in its own words: what became
// of each datagram, and relay sessions opened and expired. The operator's log
// and metrics subscribe (ops/); the service never waits on them, and nothing
// it decides depends on them.

#include <cstddef>

#include "proto/datagram.hpp"
#include "proto/session_token.hpp"
#include "server/state/udp_relay_grants.hpp"

namespace zantvelk {

// What became of one datagram received on the Velk socket.
enum class UdpOutcome {
  forwarded,  // its payload went to the session's other member
  dropped,    // malformed, unknown token, a stranger's address, no room
  discovery,  // answered with the sender's address
  joined,     // a UdpJoin answered: the sender is a member of its session
};

class UdpObserver {
 public:
  virtual ~UdpObserver() = default;
  // One datagram handled; `forwarded_bytes`: the payload sent on, if any.
  virtual void datagram(UdpOutcome outcome, std::size_t forwarded_bytes) = 0;
  // A payload from another node sent on to the member here.
  virtual void forwarded_from_node(std::size_t bytes) = 0;
  virtual void session_opened(const SessionToken& token, const SocketAddress& first_member) = 0;
  virtual void session_expired(const SessionToken& token, MonoClock::duration idle) = 0;

  // One that watches nothing.
  static UdpObserver& none();
};

}  // namespace zantvelk
