#pragma once
// The operator's view of the UDP service: what became of each datagram as
// counters, relay sessions as a gauge and, at debug level, as log lines.

#include "server/udp/udp_observer.hpp"

namespace zantvelk {

class UdpEvents final : public UdpObserver {
 public:
  void datagram(UdpOutcome outcome, std::size_t forwarded_bytes) override;
  void forwarded_from_node(std::size_t bytes) override;
  void session_opened(const SessionToken& token, const SocketAddress& first_member) override;
  void session_expired(const SessionToken& token, MonoClock::duration idle) override;
};

}  // namespace zantvelk
