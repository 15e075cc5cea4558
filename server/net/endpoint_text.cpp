/*
 * Turns the text of a numeric socket address into an endpoint, without resolving names. The IPv4
 * form is tried first and the bracketed IPv6 form second; both hand the digits after the address
 * to the same port parser and the address itself to inet_pton. Any failed step yields nullopt, so
 * no partial result gets out.
 */
#include "server/net/endpoint_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace zantvelk {

using tcp = boost::asio::ip::tcp;
namespace asio = boost::asio;

std::optional<std::uint16_t> parse_port_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value stays far below 32-bit overflow however long the text
    // is: "65536" stops at 6553 * 10 + 6.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

std::optional<tcp::endpoint> parse_v4(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // inet_pton accepts exactly four decimal octets, no leading zeros.
  std::string host(text.substr(0, colon));
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  asio::ip::address_v4::bytes_type bytes;
  // inet_pton writes network byte order, which is what bytes_type holds, so no swap is needed.
  std::memcpy(bytes.data(), &addr, bytes.size());
  return tcp::endpoint(asio::ip::address_v4(bytes), *port);
}

std::optional<tcp::endpoint> parse_v6(std::string_view text) {
  if (text.empty() || text.front() != '[') return std::nullopt;
  auto close = text.find(']');
  // The bounds test must precede the index: in "[::1]" the bracket is the last character.
  if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
    return std::nullopt;
  }
  auto port = parse_port_text(text.substr(close + 2));
  if (!port) return std::nullopt;

  // For "[fe80::1%2]:80" this is "fe80::1%2", split below into the address and scope 2.
  std::string_view inside = text.substr(1, close - 1);
  std::uint64_t scope_id = 0;
  if (auto percent = inside.find('%'); percent != std::string_view::npos) {
    std::string_view scope = inside.substr(percent + 1);
    if (scope.empty()) return std::nullopt;
    for (char c : scope) {
      if (c < '0' || c > '9') return std::nullopt;
      scope_id = scope_id * 10 + static_cast<std::uint64_t>(c - '0');
      if (scope_id > 0xFFFFFFFFu) return std::nullopt;
    }
    inside = inside.substr(0, percent);
  }
  std::string host(inside);
  in6_addr addr{};
  if (::inet_pton(AF_INET6, host.c_str(), &addr) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &addr, bytes.size());
  return tcp::endpoint(asio::ip::address_v6(bytes, static_cast<asio::ip::scope_id_type>(scope_id)),
                       *port);
}

}  // namespace

std::optional<tcp::endpoint> parse_socket_address(std::string_view text) {
  // Bracketed text fails here because its first colon lies inside the address, leaving a
  // non-numeric port.
  if (auto v4 = parse_v4(text)) return v4;
  return parse_v6(text);
}

}  // namespace zantvelk
