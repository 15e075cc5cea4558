/*
 * Splits an address text into host and port and joins them again. A leading bracket selects the
 * IPv6 form; otherwise the number of colons decides whether there is a port at all. Port digits go
 * through one strict check, and failures come back as a message quoting the text.
 */
#include "tools/velk_address.hpp"

#include <charconv>

namespace zantvelk::velk {

namespace {

Result<std::uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing characters such as "80x"; 65536 parses but fails the range
  // test, and a number too big for `unsigned` sets ec.
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return "invalid port \"" + std::string(text) + "\"";
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string HostPort::text() const {
  // Without brackets the port couldn't be told from the last group of an IPv6 address.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<HostPort, std::string> parse_host_port(std::string_view text,
                                              std::optional<std::uint16_t> default_port) {
  auto missing_port = [&]() -> Result<HostPort, std::string> {
    return "missing port in \"" + std::string(text) + "\"";
  };
  if (text.empty()) return std::string("empty address");

  if (text.front() == '[') {
    auto close = text.find(']');
    // close == 1 means "[]", an empty host. In "[::1]:80" close is 4, the host "::1" and the rest
    // ":80".
    if (close == std::string_view::npos || close == 1) {
      return "invalid address \"" + std::string(text) + "\"";
    }
    HostPort hp{std::string(text.substr(1, close - 1)), 0};
    auto rest = text.substr(close + 1);
    if (rest.empty()) {
      if (!default_port) return missing_port();
      hp.port = *default_port;
      return hp;
    }
    if (rest.front() != ':') return "invalid address \"" + std::string(text) + "\"";
    auto port = parse_port(rest.substr(1));
    if (!port) return port.error();
    hp.port = *port;
    return hp;
  }

  auto colon = text.rfind(':');
  // In "::1" the first colon is at 0 and the last at 1, so no port is split off.
  if (colon == std::string_view::npos || text.find(':') != colon) {
    // No colon, or several (a bare IPv6 address): the whole text is the host.
    if (!default_port) return missing_port();
    return HostPort{std::string(text), *default_port};
  }
  if (colon == 0) return "missing host in \"" + std::string(text) + "\"";
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return port.error();
  return HostPort{std::string(text.substr(0, colon)), *port};
}

}  // namespace zantvelk::velk
