/*
 * Checks how foreign_protocol classifies a connection from its first four bytes. Each case packs
 * the start of a byte string into one integer and compares the answer with http, tls or none.
 */
#include "proto/foreign_protocol.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

// Packs the first four bytes big-endian, so "GET " becomes 0x47455420. The string must hold at
// least four bytes, and the unsigned char casts keep bytes from 0x80 up from turning negative.
std::uint32_t prefix_of(const std::string& bytes) {
  return (std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8) | static_cast<unsigned char>(bytes[3]);
}

TEST(ForeignProtocol, HttpMethodsAndTlsClientHellosAreNamedAndNothingElse) {
  struct Case {
    std::string first_bytes;
    ForeignProtocol named;
  };
  // Cases with zero bytes pass an explicit length, because a plain literal would end at the first
  // zero. "GETX" shows that the fourth byte, the space, counts too.
  const std::vector<Case> cases{
      {"GET / HTTP/1.1\r\n", ForeignProtocol::http},
      {"HEAD /metrics HTTP/1.0", ForeignProtocol::http},
      {"POST /x HTTP/1.1", ForeignProtocol::http},
      {"PUT /x", ForeignProtocol::http},
      {"DELETE /x", ForeignProtocol::http},
      {"OPTIONS * HTTP/1.1", ForeignProtocol::http},
      {"CONNECT host:443 HTTP/1.1", ForeignProtocol::http},
      {"PRI * HTTP/2.0", ForeignProtocol::http},
      {std::string("\x16\x03\x01\x02\x00", 5), ForeignProtocol::tls},  // TLS 1.0 record, the usual ClientHello
      {std::string("\x16\x03\x03\x00\x50", 5), ForeignProtocol::tls},
      {std::string("\x16\x03\x09\x00", 4), ForeignProtocol::none},  // no such version
      {std::string("\x17\x03\x03\x00", 4), ForeignProtocol::none},  // application data, not a hello
      {"get / HTTP/1.1", ForeignProtocol::none},                    // methods are case-sensitive
      {"GETX", ForeignProtocol::none},
      {std::string("\x00\x00\x00\x01", 4), ForeignProtocol::none},  // a frame prefix of ours
      {std::string("\x00\x02\x00\x14", 4), ForeignProtocol::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_bytes);
    EXPECT_EQ(foreign_protocol(prefix_of(c.first_bytes)), c.named);
  }
}

}  // namespace
}  // namespace zantvelk
