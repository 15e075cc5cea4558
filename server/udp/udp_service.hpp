#pragma once
// The UDP rendezvous service: one task that owns the server's UDP socket,
// receives every datagram, lets UdpRendezvous decide, and sends the answer or
// the forwarded payload back out through the same socket.

#include <cstddef>

#include <boost/asio/ip/udp.hpp>

#include "server/state/udp_relay_grants.hpp"

namespace zantvelk {

// Kernel buffer sizes asked for on the UDP socket: room for bursts of a few
// thousand datagrams while the service is busy with a batch.
inline constexpr int UDP_SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

// Asks for UDP_SOCKET_BUFFER_BYTES of receive and send buffer. Best effort: the
// system may cap or refuse it, and that is not an error.
void tune_udp_socket(boost::asio::ip::udp::socket& socket);

// Starts the service on the socket's executor and returns at once. It runs for
// the life of the process, reports nothing, and discards every receive and send
// error. Datagrams are handled one by one in arrival order.
void start_udp_service(boost::asio::ip::udp::socket socket, UdpRelayGrantsHandle grants);

}  // namespace zantvelk
