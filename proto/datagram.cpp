/*
 * Checks received bytes and splits them into type, token and body, and builds the two replies over
 * one shared header writer. Socket addresses pass through a value that keeps address bytes in
 * network order but the port and flow information in host order, so byte swapping happens only
 * where a sockaddr is read or filled. The text form is built by a small appending writer, and the
 * discover reply carries that text after its header. No state survives between calls, and results
 * that are spans point into the caller's buffers.
 */
#include "proto/datagram.hpp"

#include <algorithm>
#include <cstring>

namespace zantvelk {

// The returned body is a view into `bytes`, while the token is copied out.
std::optional<Datagram> parse_datagram(std::span<const std::uint8_t> bytes) {
  // Must come first: the magic comparison and the read of byte 4 below rely on a full header being
  // present.
  if (bytes.size() < DATAGRAM_HEADER_LEN) return std::nullopt;
  if (!std::equal(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), bytes.begin())) return std::nullopt;
  const auto type = static_cast<DatagramType>(bytes[4]);
  switch (type) {
    case DatagramType::UdpDiscover:
    case DatagramType::UdpJoin:
      if (bytes.size() != DATAGRAM_HEADER_LEN) return std::nullopt;
      break;
    // An empty payload is refused, so a parsed UdpData always has at least one byte to forward.
    case DatagramType::UdpData:
      if (bytes.size() == DATAGRAM_HEADER_LEN) return std::nullopt;
      break;
    // The cast accepts any byte value, so unknown types land here together with the reply types 2
    // and 6.
    default:
      return std::nullopt;
  }
  Datagram datagram;
  datagram.type = type;
  std::copy_n(bytes.begin() + 5, datagram.token.size(), datagram.token.begin());
  datagram.body = bytes.subspan(DATAGRAM_HEADER_LEN);
  return datagram;
}

void write_datagram_header(DatagramType type, const SessionToken& token,
                           std::span<std::uint8_t, DATAGRAM_HEADER_LEN> out) {
  std::copy(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), out.begin());
  out[4] = static_cast<std::uint8_t>(type);
  std::copy(token.begin(), token.end(), out.begin() + 5);
}

// --- SocketAddress -------------------------------------------------------------

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
  SocketAddress a;
  a.family_ = Family::V4;
  // Only the first 4 bytes are written; the other 12 keep the zeros of the default member
  // initialiser.
  std::copy(address.begin(), address.end(), a.address_.begin());
  a.port_ = port;
  return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                std::uint32_t flow_info, std::uint32_t scope_id) {
  SocketAddress a;
  a.family_ = Family::V6;
  a.address_ = address;
  a.port_ = port;
  a.flow_info_ = flow_info;
  a.scope_id_ = scope_id;
  return a;
}

SocketAddress SocketAddress::from_sockaddr_in(const sockaddr_in& address) {
  std::array<std::uint8_t, 4> bytes;
  // Copied without swapping: the address is already in network order, so byte 0 is the first
  // number of the dotted text.
  std::memcpy(bytes.data(), &address.sin_addr, 4);
  return v4(bytes, ntohs(address.sin_port));
}

SocketAddress SocketAddress::from_sockaddr_in6(const sockaddr_in6& address) {
  std::array<std::uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &address.sin6_addr, 16);
  // The kernel keeps sin6_flowinfo in network byte order.
  return v6(bytes, ntohs(address.sin6_port), ntohl(address.sin6_flowinfo), address.sin6_scope_id);
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* address, socklen_t length) {
  // The family field may be read only once the length is known to cover it.
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  // Copy out rather than cast: the caller's storage need not be aligned for the type.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    return from_sockaddr_in(in);
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    return from_sockaddr_in6(in6);
  }
  return std::nullopt;
}

socklen_t SocketAddress::to_sockaddr(sockaddr_storage& out) const {
  // Only the returned length is ever read, so the rest of `out` is left alone.
  if (is_v4()) {
    // Zero-initialised so that the padding in sin_zero reaches the kernel as zeros.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, address_.data(), 4);
    std::memcpy(&out, &in, sizeof in);
    return sizeof in;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port_);
  in6.sin6_flowinfo = htonl(flow_info_);
  std::memcpy(&in6.sin6_addr, address_.data(), 16);
  // Unlike the port and flow information, the scope id is passed in host order, matching the way
  // it is read in.
  in6.sin6_scope_id = scope_id_;
  std::memcpy(&out, &in6, sizeof in6);
  return sizeof in6;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  if (family_ != other.family_ || port_ != other.port_) return false;
  if (is_v4()) return std::equal(address_.begin(), address_.begin() + 4, other.address_.begin());
  return address_ == other.address_ && flow_info_ == other.flow_info_ && scope_id_ == other.scope_id_;
}

// --- text form -----------------------------------------------------------------

namespace {

// Appends text to a fixed buffer that is known to be large enough.
class TextWriter {
 public:
  explicit TextWriter(std::span<char> out) : out_(out) {}
  void put(char c) { out_[size_++] = c; }
  void put(std::string_view s) {
    std::copy(s.begin(), s.end(), out_.begin() + size_);
    size_ += s.size();
  }
  // Digits come out lowest first and are then written backwards: 120 is stored as 0, 2, 1. Ten
  // places hold the largest 32-bit value, 4294967295, and the do-while makes 0 print one digit.
  void put_decimal(std::uint32_t value) {
    char digits[10];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) put(digits[--n]);
  }
  // Lower-case hexadecimal without leading zeros.
  void put_hex(std::uint16_t value) {
    static constexpr char HEX[] = "0123456789abcdef";
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (value >> shift) & 0xF;
      // Once a digit is out, later zeros count, and the last nibble is always written: 0x0a0b
      // gives "a0b" and 0 gives "0".
      if (nibble != 0 || started || shift == 0) {
        put(HEX[nibble]);
        started = true;
      }
    }
  }
  void put_dotted(std::span<const std::uint8_t> four) {
    for (std::size_t i = 0; i < 4; ++i) {
      if (i != 0) put('.');
      put_decimal(four[i]);
    }
  }
  std::size_t size() const { return size_; }

 private:
  std::span<char> out_;
  std::size_t size_ = 0;
};

bool is_v4_mapped(std::span<const std::uint8_t> a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
         a[11] == 0xFF;
}

void put_v6_address(TextWriter& w, std::span<const std::uint8_t> a) {
  if (is_v4_mapped(a)) {
    w.put("::ffff:");
    w.put_dotted(a.subspan(12));
    return;
  }
  std::array<std::uint16_t, 8> groups;
  for (std::size_t i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);

  // The longest run of zero groups, the first of equally long ones; a lone
  // zero group is never compressed.
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater keeps the earlier run on a tie: 2001:db8:0:0:1:0:0:1 has runs of two at 2
    // and 5 and becomes 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = 8;

  bool need_colon = false;
  for (std::size_t i = 0; i < 8;) {
    if (i == best_start) {
      w.put("::");
      // The "::" already separates its neighbours, so the group after it gets no colon of its own.
      need_colon = false;
      i += best_len;
      continue;
    }
    if (need_colon) w.put(':');
    w.put_hex(groups[i]);
    need_colon = true;
    ++i;
  }
}

}  // namespace

std::size_t write_socket_address_text(const SocketAddress& address,
                                      std::span<char, MAX_SOCKET_ADDRESS_TEXT_LEN> out) {
  // The writer does no bounds check; the fixed extent of `out` is what guarantees room for the
  // longest text.
  TextWriter w(out);
  if (address.is_v4()) {
    w.put_dotted(address.address_bytes());
  } else {
    w.put('[');
    put_v6_address(w, address.address_bytes());
    if (address.scope_id() != 0) {
      w.put('%');
      w.put_decimal(address.scope_id());
    }
    w.put(']');
  }
  w.put(':');
  w.put_decimal(address.port());
  return w.size();
}

std::string socket_address_text(const SocketAddress& address) {
  std::array<char, MAX_SOCKET_ADDRESS_TEXT_LEN> text;
  // The array starts uninitialised, and only the characters counted by the returned length are
  // copied into the string.
  return std::string(text.data(), write_socket_address_text(address, text));
}

std::span<const std::uint8_t> build_discover_reply(const SessionToken& token, const SocketAddress& source,
                                                   std::span<std::uint8_t, MAX_DISCOVER_REPLY_LEN> out) {
  write_datagram_header(DatagramType::UdpDiscoverReply, token, out.first<DATAGRAM_HEADER_LEN>());
  std::array<char, MAX_SOCKET_ADDRESS_TEXT_LEN> text;
  const std::size_t n = write_socket_address_text(source, text);
  static_assert(MAX_SOCKET_ADDRESS_TEXT_LEN < 256, "the length travels in one byte");
  out[DATAGRAM_HEADER_LEN] = static_cast<std::uint8_t>(n);
  std::copy_n(text.begin(), n, out.begin() + DATAGRAM_HEADER_LEN + 1);
  return out.first(DATAGRAM_HEADER_LEN + 1 + n);
}

std::span<const std::uint8_t> build_join_ack(const SessionToken& token,
                                             std::span<std::uint8_t, DATAGRAM_HEADER_LEN> out) {
  write_datagram_header(DatagramType::UdpJoinAck, token, out);
  return out;
}

}  // namespace zantvelk
