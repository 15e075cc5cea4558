/*
 * Pins the UDP wire format and the socket address type behind it by comparing results with bytes
 * and texts written out by hand. token_of and datagram build the 21-byte header, 4 of magic, 1 of
 * type and 16 of token, which serves both as input to parse_datagram and as expected output of the
 * reply builders. The discover reply carries an address as text, so the later tests cover that
 * text form, then equality and the conversion from and to sockaddr. The tests share no mutable
 * state.
 */
#include "proto/datagram.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts up from first, so the 16 bytes differ from one another and a token copied from the wrong
// offset does not compare equal. token_of(0xA0) gives A0, A1, up to AF.
SessionToken token_of(std::uint8_t first) {
  SessionToken t;
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(first + i);
  return t;
}

// magic + type + token + `body_len` body bytes (0xB0, 0xB1, ...).
Bytes datagram(std::string_view magic, std::uint8_t type, const SessionToken& token, std::size_t body_len) {
  Bytes b(magic.begin(), magic.end());
  b.push_back(type);
  b.insert(b.end(), token.begin(), token.end());
  // The cast wraps: body byte 79 is 0xFF and byte 80 is 0x00, so long bodies repeat with a period
  // of 256.
  for (std::size_t i = 0; i < body_len; ++i) b.push_back(static_cast<std::uint8_t>(0xB0 + i));
  return b;
}

TEST(ParseDatagram, AcceptanceRules) {
  const SessionToken zero{};
  const SessionToken t = token_of(0x10);
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<DatagramType> accepted;  // empty: dropped
    std::size_t body_len = 0;
  };
  // Losing the last token byte leaves 20 bytes with magic and type intact, so length is the sole
  // reason to drop it.
  Bytes twenty = datagram("ZANT", 1, t, 0);
  twenty.pop_back();
  // Types 1 and 5 must be exactly 21 bytes, while type 7 needs at least one body byte and so
  // starts at 22. Types 2 and 6 are what the builders below produce as replies, so they are
  // dropped as input. The largest case has 21 + 65515 = 65536 bytes in total.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"20 bytes with magic and a valid type", twenty, std::nullopt},
      {"discover, 21 bytes", datagram("ZANT", 1, t, 0), DatagramType::UdpDiscover},
      {"discover with an all-zero token", datagram("ZANT", 1, zero, 0), DatagramType::UdpDiscover},
      {"discover, 22 bytes", datagram("ZANT", 1, t, 1), std::nullopt},
      {"join, 21 bytes", datagram("ZANT", 5, t, 0), DatagramType::UdpJoin},
      {"join, 22 bytes", datagram("ZANT", 5, t, 1), std::nullopt},
      {"data without payload", datagram("ZANT", 7, t, 0), std::nullopt},
      {"data, 22 bytes", datagram("ZANT", 7, t, 1), DatagramType::UdpData, 1},
      {"data, 1221 bytes", datagram("ZANT", 7, t, 1200), DatagramType::UdpData, 1200},
      {"data filling the receive buffer", datagram("ZANT", 7, t, 65536 - 21), DatagramType::UdpData, 65536 - 21},
      {"discover reply sent to the server", datagram("ZANT", 2, t, 0), std::nullopt},
      {"discover reply with a body", datagram("ZANT", 2, t, 5), std::nullopt},
      {"join ack sent to the server", datagram("ZANT", 6, t, 0), std::nullopt},
      {"type 0", datagram("ZANT", 0, t, 0), std::nullopt},
      {"type 3", datagram("ZANT", 3, t, 0), std::nullopt},
      {"type 4", datagram("ZANT", 4, t, 0), std::nullopt},
      {"type 8", datagram("ZANT", 8, t, 1), std::nullopt},
      {"type 255", datagram("ZANT", 255, t, 1), std::nullopt},
      {"magic lower case", datagram("zant", 1, t, 0), std::nullopt},
      {"magic mixed case", datagram("Zant", 1, t, 0), std::nullopt},
      {"magic one byte off", datagram("ZANU", 7, t, 1), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_datagram(c.bytes);
    ASSERT_EQ(parsed.has_value(), c.accepted.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->type, *c.accepted);
    EXPECT_TRUE(std::equal(parsed->token.begin(), parsed->token.end(), c.bytes.begin() + 5));
    EXPECT_EQ(parsed->body.size(), c.body_len);
    EXPECT_EQ(parsed->body.data(), c.bytes.data() + 21);  // a view, not a copy
  }
}

TEST(ParseDatagram, ForwardedPayloadIsEverythingAfterTheHeader) {
  const Bytes one = datagram("ZANT", 7, token_of(1), 1);
  EXPECT_EQ(Bytes(forwarded_payload(one).begin(), forwarded_payload(one).end()), Bytes{0xB0});
  const Bytes big = datagram("ZANT", 7, token_of(1), 1200);
  EXPECT_EQ(Bytes(forwarded_payload(big).begin(), forwarded_payload(big).end()), Bytes(big.begin() + 21, big.end()));
}

TEST(BuildDatagram, JoinAckIsMagicSixToken) {
  std::array<std::uint8_t, DATAGRAM_HEADER_LEN> out;
  const auto ack = build_join_ack(token_of(0xA0), out);
  EXPECT_EQ(Bytes(ack.begin(), ack.end()), datagram("ZANT", 6, token_of(0xA0), 0));
}

TEST(BuildDatagram, DiscoverReplyForIpv4Sender) {
  std::array<std::uint8_t, MAX_DISCOVER_REPLY_LEN> out;
  const auto reply = build_discover_reply(SessionToken{}, SocketAddress::v4({192, 0, 2, 10}, 40000), out);
  Bytes expected = datagram("ZANT", 2, SessionToken{}, 0);
  // The length byte between header and text: 10 characters of address, a colon and 5 digits of
  // port make 16.
  expected.push_back(16);
  const std::string text = "192.0.2.10:40000";
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(Bytes(reply.begin(), reply.end()), expected);
  EXPECT_EQ(reply.size(), 22u + 16u);
}

TEST(BuildDatagram, DiscoverReplyForIpv6SenderWithAndWithoutScope) {
  std::array<std::uint8_t, MAX_DISCOVER_REPLY_LEN> out;
  const std::array<std::uint8_t, 16> fe80_1 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char* name;
    SocketAddress address;
    std::string text;
  };
  // A scope of zero leaves out the % suffix and a nonzero one is written in decimal. The flow
  // label is part of the address value but not of its text, so the third case expects the same
  // text as the first.
  const Case cases[] = {
      {"scope 0", SocketAddress::v6(fe80_1, 5000, 0, 0), "[fe80::1]:5000"},
      {"scope 3", SocketAddress::v6(fe80_1, 5000, 0, 3), "[fe80::1%3]:5000"},
      {"flow label never written", SocketAddress::v6(fe80_1, 5000, 0xABCDE, 0), "[fe80::1]:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = build_discover_reply(token_of(7), c.address, out);
    // Fatal, because the reads at offsets 21 and 22 below need a reply at least this long.
    ASSERT_EQ(reply.size(), 22 + c.text.size());
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 21), datagram("ZANT", 2, token_of(7), 0));
    EXPECT_EQ(reply[21], c.text.size());
    EXPECT_EQ(std::string(reply.begin() + 22, reply.end()), c.text);
  }
}

// Turns any spelling inet_pton accepts into 16 network-order bytes. GoogleTest's ASSERT macros
// need a void function, so a bad text is reported with EXPECT and the helper still returns.
std::array<std::uint8_t, 16> v6_bytes(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

TEST(SocketAddressText, Rfc5952Form) {
  struct Case {
    const char* input;  // any valid spelling
    std::uint32_t scope_id;
    const char* expected;
  };
  const Case cases[] = {
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 0, "[2001:db8::1]:443"},
      {"2001:db8:0:1:1:1:1:1", 0, "[2001:db8:0:1:1:1:1:1]:443"},  // lone zero group: no ::
      {"2001:0:0:1:0:0:0:1", 0, "[2001:0:0:1::1]:443"},            // the longer run wins
      {"2001:db8:0:0:1:0:0:1", 0, "[2001:db8::1:0:0:1]:443"},      // equal runs: the first
      {"::", 0, "[::]:443"},
      {"::1", 0, "[::1]:443"},
      {"1::", 0, "[1::]:443"},
      {"1:0:0:0:0:0:0:0", 0, "[1::]:443"},
      {"0:0:0:0:0:0:0:1", 0, "[::1]:443"},
      {"0:1:0:1:0:1:0:1", 0, "[0:1:0:1:0:1:0:1]:443"},
      {"ABCD:EF01:2345:6789:ABCD:EF01:2345:6789", 0, "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]:443"},
      {"2001:db8:00a0:000b::", 0, "[2001:db8:a0:b::]:443"},
      {"::ffff:192.0.2.1", 0, "[::ffff:192.0.2.1]:443"},
      {"::ffff:0:0", 0, "[::ffff:0.0.0.0]:443"},
      {"::192.0.2.1", 0, "[::c000:201]:443"},  // IPv4-compatible is not written dotted
      {"::ffff:0:192.0.2.1", 0, "[::ffff:0:c000:201]:443"},  // IPv4-translated neither
      {"64:ff9b::192.0.2.1", 0, "[64:ff9b::c000:201]:443"},
      {"fe80::1", 3, "[fe80::1%3]:443"},
      {"fe80::1", 4294967295u, "[fe80::1%4294967295]:443"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 4294967295u,
       "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(socket_address_text(SocketAddress::v6(v6_bytes(c.input), 443, 0, c.scope_id)), c.expected);
  }
}

TEST(SocketAddressText, Ipv4AndPorts) {
  EXPECT_EQ(socket_address_text(SocketAddress::v4({0, 0, 0, 0}, 0)), "0.0.0.0:0");
  EXPECT_EQ(socket_address_text(SocketAddress::v4({255, 255, 255, 255}, 65535)), "255.255.255.255:65535");
  EXPECT_EQ(socket_address_text(SocketAddress::v4({10, 0, 100, 1}, 28482)), "10.0.100.1:28482");
  // The longest text the form allows still fits its bound.
  const auto longest = socket_address_text(
      SocketAddress::v6(v6_bytes("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535, 0, 4294967295u));
  // Eight full groups take 39 characters, %4294967295 takes 11, the brackets 2 and :65535 takes 6,
  // which makes 58.
  EXPECT_EQ(longest.size(), MAX_SOCKET_ADDRESS_TEXT_LEN);
}

// Two addresses that differ in flow info alone are unequal although they print the same text, so
// the text cannot replace the address as a key.
TEST(SocketAddress, EqualityIncludesFlowInfoAndScopeForIpv6) {
  const auto a = v6_bytes("2001:db8::1");
  EXPECT_EQ(SocketAddress::v6(a, 1, 2, 3), SocketAddress::v6(a, 1, 2, 3));
  EXPECT_NE(SocketAddress::v6(a, 1, 2, 3), SocketAddress::v6(a, 1, 0, 3));
  EXPECT_NE(SocketAddress::v6(a, 1, 2, 3), SocketAddress::v6(a, 1, 2, 0));
  EXPECT_NE(SocketAddress::v6(a, 1, 2, 3), SocketAddress::v6(a, 2, 2, 3));
  EXPECT_NE(SocketAddress::v6(a, 1), SocketAddress::v6(v6_bytes("2001:db8::2"), 1));
  EXPECT_EQ(SocketAddress::v4({127, 0, 0, 1}, 9), SocketAddress::v4({127, 0, 0, 1}, 9));
  EXPECT_NE(SocketAddress::v4({127, 0, 0, 1}, 9), SocketAddress::v4({127, 0, 0, 1}, 10));
  // Same bytes, other family: an IPv4 address is not its mapped IPv6 form.
  EXPECT_NE(SocketAddress::v4({127, 0, 0, 1}, 9), SocketAddress::v6(v6_bytes("::ffff:127.0.0.1"), 9));
  EXPECT_NE(SocketAddress::v4({0, 0, 0, 0}, 9), SocketAddress::v6({}, 9));
}

// sockaddr holds port and flow info in network order, while SocketAddress takes them in host
// order; the scope id is not swapped.
TEST(SocketAddress, SockaddrRoundTrip) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(40000);
  in6.sin6_flowinfo = htonl(0x12345);
  in6.sin6_scope_id = 7;
  inet_pton(AF_INET6, "fe80::abcd", &in6.sin6_addr);
  const auto a = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, SocketAddress::v6(v6_bytes("fe80::abcd"), 40000, 0x12345, 7));
  EXPECT_EQ(socket_address_text(*a), "[fe80::abcd%7]:40000");
  // Left uninitialised, so the memcmp below can be relied on only if to_sockaddr fills every byte
  // of the structure it reports.
  sockaddr_storage back;
  ASSERT_EQ(a->to_sockaddr(back), sizeof(sockaddr_in6));
  EXPECT_EQ(std::memcmp(&back, &in6, sizeof in6), 0);

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(28482);
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  const auto b = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(socket_address_text(*b), "127.0.0.1:28482");
  ASSERT_EQ(b->to_sockaddr(back), sizeof(sockaddr_in));
  // back still holds the IPv6 address where sin_zero lies, starting with FE 80, so this also
  // requires the padding to be cleared.
  EXPECT_EQ(std::memcmp(&back, &in, sizeof in), 0);

  // One byte less than sockaddr_in is refused, even though the family field says AF_INET.
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1).has_value());
  sockaddr_storage unix_family{};
  unix_family.ss_family = AF_UNIX;
  EXPECT_FALSE(
      SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&unix_family), sizeof unix_family).has_value());
}

}  // namespace
}  // namespace zantvelk
