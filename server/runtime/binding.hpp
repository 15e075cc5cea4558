#pragma once
// Binding the TCP listener and the UDP socket on the listen address.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "proto/packet.hpp"
#include "server/net/endpoint_text.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

inline constexpr int LISTEN_BACKLOG = 128;

// A listen text that is not a numeric socket address: a host still to resolve.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

using ListenTarget = std::variant<tcp::endpoint, HostPort>;

// A numeric socket address, else host:port split at the last colon. Fails with
// "invalid socket address" (no colon) or "invalid port value" (not 0..65535).
Result<ListenTarget, std::string> parse_listen_text(std::string_view text);

// Blocking: asks the system resolver. Call it off the I/O threads.
Result<std::vector<tcp::endpoint>, std::string> resolve_host(const HostPort& target);

// Tries each candidate in order: open, SO_REUSEADDR, bind, listen (never
// SO_REUSEPORT, so no other listener can share the port). Gives the first listener, else the error text of the last attempt, or
// "could not resolve to any address" when there was no candidate.
Result<tcp::acceptor, std::string> listen_on_first(const asio::any_io_executor& executor,
                                                   std::span<const tcp::endpoint> candidates);

// The whole TCP bind of a listen text. A host name is resolved on
// `blocking_pool`, never on the caller's threads.
asio::awaitable<Result<tcp::acceptor, std::string>> bind_tcp_listener(
    std::string listen, asio::thread_pool& blocking_pool);

// A UDP socket bound on exactly `local` (same address, same port), or the error text.
Result<udp::socket, std::string> bind_udp_socket(const asio::any_io_executor& executor,
                                                 const tcp::endpoint& local);

}  // namespace zantvelk
