// Arbitrary bytes through the datagram parser: whatever is accepted must be
// rebuilt, header and body, to the very same bytes and parse to the same
// triple. The same bytes also drive the socket-address text form, checked
// against the system's own parser and, where the two forms agree by
// definition, its formatter.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "proto/datagram.hpp"

using namespace zantvelk;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_datagram(std::span<const std::uint8_t> bytes) {
  const auto parsed = parse_datagram(bytes);
  if (!parsed) return;
  check(parsed->type == DatagramType::UdpDiscover || parsed->type == DatagramType::UdpJoin ||
        parsed->type == DatagramType::UdpData);
  check(parsed->body.size() == bytes.size() - DATAGRAM_HEADER_LEN);
  check(parsed->type == DatagramType::UdpData ? !parsed->body.empty() : parsed->body.empty());

  std::vector<std::uint8_t> rebuilt(DATAGRAM_HEADER_LEN);
  write_datagram_header(parsed->type, parsed->token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(rebuilt));
  rebuilt.insert(rebuilt.end(), parsed->body.begin(), parsed->body.end());
  check(rebuilt.size() == bytes.size() && std::memcmp(rebuilt.data(), bytes.data(), bytes.size()) == 0);

  const auto again = parse_datagram(rebuilt);
  check(again.has_value() && again->type == parsed->type && again->token == parsed->token &&
        again->body.size() == parsed->body.size() &&
        std::memcmp(again->body.data(), parsed->body.data(), parsed->body.size()) == 0);
  if (parsed->type == DatagramType::UdpData) check(forwarded_payload(bytes).size() == parsed->body.size());
}

void check_address_text(const std::uint8_t* data, std::size_t size) {
  if (size < 27) return;
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), data, 16);
  std::uint16_t port;
  std::uint32_t flow, scope;
  std::memcpy(&port, data + 16, 2);
  std::memcpy(&flow, data + 18, 4);
  std::memcpy(&scope, data + 22, 4);
  const bool v4 = data[26] & 1;
  const auto address = v4 ? SocketAddress::v4({bytes[0], bytes[1], bytes[2], bytes[3]}, port)
                          : SocketAddress::v6(bytes, port, flow, scope);

  std::array<char, MAX_SOCKET_ADDRESS_TEXT_LEN> text;
  const std::size_t n = write_socket_address_text(address, text);
  check(n > 0 && n <= text.size());
  const std::string_view s(text.data(), n);

  // Split "host:port" / "[host%scope]:port" and parse each part back.
  const std::size_t colon = s.rfind(':');
  check(colon != std::string_view::npos);
  check(std::to_string(port) == s.substr(colon + 1));
  std::string host(s.substr(0, colon));
  if (v4) {
    std::uint8_t back[4];
    check(inet_pton(AF_INET, host.c_str(), back) == 1 && std::memcmp(back, bytes.data(), 4) == 0);
    char system[INET_ADDRSTRLEN];
    check(inet_ntop(AF_INET, bytes.data(), system, sizeof system) && host == system);
    return;
  }
  check(host.size() >= 2 && host.front() == '[' && host.back() == ']');
  host = host.substr(1, host.size() - 2);
  const std::size_t percent = host.find('%');
  check((percent != std::string::npos) == (scope != 0));
  if (percent != std::string::npos) {
    check(host.substr(percent + 1) == std::to_string(scope));
    host.resize(percent);
  }
  for (char c : host) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':' || c == '.');
  std::uint8_t back[16];
  check(inet_pton(AF_INET6, host.c_str(), back) == 1 && std::memcmp(back, bytes.data(), 16) == 0);
  // The C library writes addresses whose first 96 bits are zero in dotted form
  // as well; everywhere else both follow RFC 5952.
  static constexpr std::uint8_t ZERO_96[12] = {};
  if (std::memcmp(bytes.data(), ZERO_96, 12) != 0) {
    char system[INET6_ADDRSTRLEN];
    check(inet_ntop(AF_INET6, bytes.data(), system, sizeof system) && host == system);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_datagram(std::span<const std::uint8_t>(data, size));
  // Most random inputs fail the magic; also try each with the magic in place so
  // the accepting paths get the coverage.
  if (size >= 4) {
    std::vector<std::uint8_t> with_magic(data, data + size);
    std::memcpy(with_magic.data(), DATAGRAM_MAGIC.data(), 4);
    check_datagram(with_magic);
  }
  check_address_text(data, size);
  return 0;
}
