#pragma once
// Another protocol's first bytes where a frame prefix should be: an HTTP
// request (a browser, a health probe, a scanner) or a TLS ClientHello (a Velk
// that needs --tls pointed at a plain port). Each announces a length far above
// the largest message, so the frame is refused at its prefix anyway; this only
// names what came, for the operator.

#include <cstdint>
#include <string_view>

namespace zantvelk {

enum class ForeignProtocol { none, http, tls };

// What the four bytes of a refused prefix (as FrameReader::announced() reads
// them, big-endian) were the start of.
constexpr ForeignProtocol foreign_protocol(std::uint32_t prefix) {
  const char bytes[4] = {static_cast<char>(prefix >> 24), static_cast<char>(prefix >> 16),
                         static_cast<char>(prefix >> 8), static_cast<char>(prefix)};
  // A TLS record of type handshake (22), version 3.x: SSL 3.0 to TLS 1.3 all
  // put 3.1 or 3.3 there, and the ClientHello's length follows.
  if (bytes[0] == 0x16 && bytes[1] == 0x03 && static_cast<unsigned char>(bytes[2]) <= 0x04) return ForeignProtocol::tls;
  const std::string_view start(bytes, 4);
  // The methods of RFC 9110 (and CONNECT of a proxy, PRI of the HTTP/2 preface),
  // by their first four bytes.
  for (const std::string_view method :
       {"GET ", "HEAD", "POST", "PUT ", "DELE", "OPTI", "TRAC", "CONN", "PATC", "PRI "}) {
    if (start == method) return ForeignProtocol::http;
  }
  return ForeignProtocol::none;
}

}  // namespace zantvelk
