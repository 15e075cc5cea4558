// The client's pure parts: HOST:PORT texts, refusal texts to exit codes, and the
// shape of a UDP discovery reply.

#include "tools/velk_address.hpp"

#include <set>

#include <gtest/gtest.h>

#include "proto/datagram.hpp"
#include "tools/velk_discovery.hpp"
#include "tools/velk_exit_codes.hpp"

namespace zantvelk::velk {
namespace {

TEST(HostPort, ParsesEveryAcceptedForm) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> default_port;
    std::string host;
    std::uint16_t port;
  };
  const std::vector<Case> cases = {
      {"relay.example.org:443", DEFAULT_SERVER_PORT, "relay.example.org", 443},
      {"relay.example.org", DEFAULT_SERVER_PORT, "relay.example.org", 28482},
      {"127.0.0.1:1", std::nullopt, "127.0.0.1", 1},
      {"[::1]:65535", std::nullopt, "::1", 65535},
      {"[::1]", DEFAULT_SERVER_PORT, "::1", 28482},
      {"::1", DEFAULT_SERVER_PORT, "::1", 28482},
      {"[fe80::1%2]:7", std::nullopt, "fe80::1%2", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = parse_host_port(c.text, c.default_port);
    ASSERT_TRUE(hp.has_value()) << hp.error();
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  EXPECT_EQ(HostPort("::1", 5).text(), "[::1]:5");
  EXPECT_EQ(HostPort("localhost", 5).text(), "localhost:5");
}

TEST(HostPort, RefusesMalformedTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> default_port;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", DEFAULT_SERVER_PORT, "empty address"},
      {"host:0", DEFAULT_SERVER_PORT, "invalid port \"0\""},
      {"host:65536", DEFAULT_SERVER_PORT, "invalid port \"65536\""},
      {"host:", DEFAULT_SERVER_PORT, "invalid port \"\""},
      {"host:+22", DEFAULT_SERVER_PORT, "invalid port \"+22\""},
      {"host:22x", DEFAULT_SERVER_PORT, "invalid port \"22x\""},
      {":22", DEFAULT_SERVER_PORT, "missing host in \":22\""},
      {"host", std::nullopt, "missing port in \"host\""},
      {"[::1]", std::nullopt, "missing port in \"[::1]\""},
      {"[::1", DEFAULT_SERVER_PORT, "invalid address \"[::1\""},
      {"[]:22", DEFAULT_SERVER_PORT, "invalid address \"[]:22\""},
      {"[::1]x22", DEFAULT_SERVER_PORT, "invalid address \"[::1]x22\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hp = parse_host_port(c.text, c.default_port);
    ASSERT_FALSE(hp.has_value());
    EXPECT_EQ(hp.error(), c.error);
  }
}

TEST(ExitCodes, EveryRefusalTextHasItsOwnCode) {
  const std::vector<std::string> texts = {
      "unexpected initial message",
      "invalid relay access key",
      "signed relay registration with valid timestamp required",
      "invalid Velk ID ownership signature",
      "Velk ID is actively registered to another identity key",
      "target Velk ID is offline",
      "target peer unreachable",
      "invalid or expired relay token",
      "invalid fallback relay session token",
      "relay handshake timed out",
  };
  std::set<int> seen;
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    int code = to_int(exit_code_for_refusal(t));
    EXPECT_GE(code, 10);
    EXPECT_TRUE(seen.insert(code).second) << "shared code " << code;
  }
  EXPECT_EQ(exit_code_for_refusal("invalid relay access key "), ExitCode::OtherServerError);
  EXPECT_EQ(exit_code_table().size(), 22u);
}

TEST(DiscoverReply, OnlyTheAnswerToOurTokenCounts) {
  SessionToken token{};
  token[0] = 0xAB;
  auto reply = [&](const SessionToken& t, std::string text, std::uint8_t type = 2) {
    std::vector<std::uint8_t> d(DATAGRAM_HEADER_LEN);
    write_datagram_header(static_cast<DatagramType>(type), t, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(d.data(), DATAGRAM_HEADER_LEN));
    d.push_back(static_cast<std::uint8_t>(text.size()));
    d.insert(d.end(), text.begin(), text.end());
    return d;
  };
  EXPECT_EQ(parse_discover_reply(reply(token, "192.0.2.10:40000"), token), "192.0.2.10:40000");
  EXPECT_EQ(parse_discover_reply(reply(token, ""), token), "");

  SessionToken other = token;
  other[15] = 1;
  auto too_long = reply(token, "1.2.3.4:5");
  too_long.push_back('x');
  auto too_short = reply(token, "1.2.3.4:5");
  too_short.pop_back();
  auto header_only = reply(token, "");
  header_only.pop_back();
  auto lower_magic = reply(token, "1.2.3.4:5");
  lower_magic[0] = 'z';
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> dropped = {
      {"other token", reply(other, "1.2.3.4:5")},
      {"join ack", reply(token, "1.2.3.4:5", 6)},
      {"length byte too small", too_long},
      {"length byte too large", too_short},
      {"magic in another case", lower_magic},
      {"header only", header_only},
  };
  for (const auto& [name, bytes] : dropped) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_discover_reply(bytes, token).has_value());
  }
}

}  // namespace
}  // namespace zantvelk::velk
