#pragma once
// `discover`: UDP NAT discovery. Asks the server which address and port it sees
// this host's datagrams come from.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/session_token.hpp"
#include "tools/velk_address.hpp"
#include "tools/velk_failure.hpp"

namespace zantvelk {
namespace asio = boost::asio;
using boost::system::error_code;
}  // namespace zantvelk

namespace zantvelk::velk {

// The address text of a UdpDiscoverReply that answers `token`; nothing for any
// other datagram.
std::optional<std::string> parse_discover_reply(std::span<const std::uint8_t> datagram, const SessionToken& token);

// Sends UdpDiscover up to `attempts` times, waiting `wait` for each reply.
asio::awaitable<Result<std::string, Failure>> discover_public_address(const HostPort& server, int attempts,
                                                                      std::chrono::milliseconds wait);

}  // namespace zantvelk::velk
