#pragma once
// TCP message catalogue: one struct per message kind, the tagged union `Packet`,
// and the body codec. Pure: no I/O, no logging, no exceptions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/system/result.hpp>

#include "proto/session_token.hpp"

namespace zantvelk {

template <class T, class E>
using Result = boost::system::result<T, E>;

inline constexpr std::size_t MAX_STRING_LEN = 65535;
inline constexpr std::size_t MAX_LIST_LEN = 256;

enum class PacketType : std::uint8_t {
  Register = 1,
  RegisterAck = 2,
  ConnectRequest = 3,
  RelayInvite = 4,
  TokenNotice = 5,
  RelayJoin = 6,
  RelayReady = 7,
  ServerError = 8,
  KeepAlive = 9,
  ConnectAccepted = 10,
  IncomingConnection = 11,
  CandidateReport = 12,
  PeerCandidates = 13,
  FallbackRelayRequest = 14,
  PresenceQuery = 15,
  PresenceReply = 16,
  WakeRequest = 17,
  WakeForward = 18,
  WakeResult = 19,
};

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

namespace msg {

struct Register {
  VelkId velk_id = 0;
  PublicKey public_key{};
  std::uint16_t reserved = 0;
  std::string relay_key;
  std::uint64_t timestamp = 0;  // 0 when the body had no signature tail
  Signature signature{};        // all zero when the body had no signature tail
  bool operator==(const Register&) const = default;
};
struct RegisterAck {
  bool ok = true;
  bool operator==(const RegisterAck&) const = default;
};
struct ConnectRequest {
  VelkId target_id = 0;
  std::string relay_key;
  bool operator==(const ConnectRequest&) const = default;
};
struct RelayInvite {
  SessionToken token{};
  std::uint32_t reserved = 0;
  bool operator==(const RelayInvite&) const = default;
};
struct TokenNotice {
  SessionToken token{};
  bool operator==(const TokenNotice&) const = default;
};
struct RelayJoin {
  SessionToken token{};
  std::string relay_key;
  bool operator==(const RelayJoin&) const = default;
};
struct RelayReady {
  bool operator==(const RelayReady&) const = default;
};
struct ServerError {
  std::string text;
  bool operator==(const ServerError&) const = default;
};
struct KeepAlive {
  bool operator==(const KeepAlive&) const = default;
};
struct ConnectAccepted {
  SessionToken token{};
  bool operator==(const ConnectAccepted&) const = default;
};
struct IncomingConnection {
  SessionToken token{};
  std::uint32_t reserved = 0;
  bool operator==(const IncomingConnection&) const = default;
};
struct CandidateReport {
  SessionToken token{};
  std::string candidate_a;
  std::string candidate_b;
  bool operator==(const CandidateReport&) const = default;
};
struct PeerCandidates {
  SessionToken token{};
  std::string candidate_a;
  std::string candidate_b;
  bool operator==(const PeerCandidates&) const = default;
};
struct FallbackRelayRequest {
  SessionToken token{};
  bool operator==(const FallbackRelayRequest&) const = default;
};
struct PresenceQuery {
  std::vector<VelkId> velk_ids;
  std::string relay_key;
  bool operator==(const PresenceQuery&) const = default;
};
struct PresenceReply {
  std::vector<VelkId> velk_ids;
  bool operator==(const PresenceReply&) const = default;
};
struct WakeRequest {
  VelkId helper_id = 0;
  std::string wake_text;
  std::string relay_key;
  bool operator==(const WakeRequest&) const = default;
};
struct WakeForward {
  std::string wake_text;
  bool operator==(const WakeForward&) const = default;
};
struct WakeResult {
  bool ok = false;
  std::string text;
  bool operator==(const WakeResult&) const = default;
};

}  // namespace msg

// The alternatives are in type-byte order: index() + 1 is the PacketType.
using Packet = std::variant<msg::Register, msg::RegisterAck, msg::ConnectRequest, msg::RelayInvite,
                            msg::TokenNotice, msg::RelayJoin, msg::RelayReady, msg::ServerError,
                            msg::KeepAlive, msg::ConnectAccepted, msg::IncomingConnection,
                            msg::CandidateReport, msg::PeerCandidates, msg::FallbackRelayRequest,
                            msg::PresenceQuery, msg::PresenceReply, msg::WakeRequest,
                            msg::WakeForward, msg::WakeResult>;

static_assert(std::variant_size_v<Packet> == 19);

inline PacketType packet_type(const Packet& p) {
  return static_cast<PacketType>(p.index() + 1);
}

// The largest body each kind can be decoded from, from its fields in catalogue
// order: every text at MAX_STRING_LEN, every list at MAX_LIST_LEN entries, the
// Register with its signature tail. A longer body of that kind can only fail to
// decode (TrailingBytes), so the framing refuses longer announcements at once.
namespace body_size {
inline constexpr std::size_t TYPE = 1, U8 = 1, BOOL = 1, U16 = 2, U32 = 4, U64 = 8;
inline constexpr std::size_t BYTES16 = 16, BYTES32 = 32, BYTES64 = 64;
inline constexpr std::size_t STR = 2 + MAX_STRING_LEN;
inline constexpr std::size_t LIST = 2 + 4 * MAX_LIST_LEN;
}  // namespace body_size

constexpr std::size_t max_body_len(PacketType type) {
  using namespace body_size;
  switch (type) {
    case PacketType::Register: return TYPE + U32 + BYTES32 + U16 + STR + U64 + BYTES64;
    case PacketType::RegisterAck: return TYPE + BOOL;
    case PacketType::ConnectRequest: return TYPE + U32 + STR;
    case PacketType::RelayInvite: return TYPE + BYTES16 + U32;
    case PacketType::TokenNotice: return TYPE + BYTES16;
    case PacketType::RelayJoin: return TYPE + BYTES16 + STR;
    case PacketType::RelayReady: return TYPE;
    case PacketType::ServerError: return TYPE + STR;
    case PacketType::KeepAlive: return TYPE;
    case PacketType::ConnectAccepted: return TYPE + BYTES16;
    case PacketType::IncomingConnection: return TYPE + BYTES16 + U32;
    case PacketType::CandidateReport: return TYPE + BYTES16 + STR + STR;
    case PacketType::PeerCandidates: return TYPE + BYTES16 + STR + STR;
    case PacketType::FallbackRelayRequest: return TYPE + BYTES16;
    case PacketType::PresenceQuery: return TYPE + LIST + STR;
    case PacketType::PresenceReply: return TYPE + LIST;
    case PacketType::WakeRequest: return TYPE + U32 + STR + STR;
    case PacketType::WakeForward: return TYPE + STR;
    case PacketType::WakeResult: return TYPE + BOOL + STR;
  }
  return 0;
}

constexpr std::size_t compute_max_body_len() {
  std::size_t most = 0;
  for (int t = 1; t <= 19; ++t) {
    const std::size_t n = max_body_len(static_cast<PacketType>(t));
    if (n > most) most = n;
  }
  return most;
}

// The largest body any message decodes from: 131,091 bytes (a CandidateReport
// or PeerCandidates with two full texts).
inline constexpr std::size_t MAX_BODY_LEN = compute_max_body_len();
static_assert(MAX_BODY_LEN == 131091);

// The error value of the codec and of the framing.
struct PacketError {
  enum class Kind : std::uint8_t { Io, Truncated, UnknownType, InvalidUtf8, TooLarge, TrailingBytes };
  Kind kind = Kind::Truncated;
  std::uint64_t value = 0;  // UnknownType: the type byte; TooLarge: the count or length
  std::string text;         // Io: the error's text

  static PacketError io(std::string text) { return {Kind::Io, 0, std::move(text)}; }
  static PacketError truncated() { return {Kind::Truncated, 0, {}}; }
  static PacketError unknown_type(std::uint8_t t) { return {Kind::UnknownType, t, {}}; }
  static PacketError invalid_utf8() { return {Kind::InvalidUtf8, 0, {}}; }
  static PacketError too_large(std::uint64_t n) { return {Kind::TooLarge, n, {}}; }
  static PacketError trailing_bytes() { return {Kind::TrailingBytes, 0, {}}; }
  bool operator==(const PacketError&) const = default;
};

// A read position over one body. Readers advance `pos` past what they read and
// leave it unchanged (and nothing allocated) when they fail.
struct Cursor {
  std::span<const std::uint8_t> body;
  std::size_t pos = 0;
  std::size_t remaining() const { return body.size() - pos; }
};

Result<std::uint8_t, PacketError> read_u8(Cursor& c);
Result<bool, PacketError> read_bool(Cursor& c);
Result<std::uint16_t, PacketError> read_u16(Cursor& c);
Result<std::uint32_t, PacketError> read_u32(Cursor& c);
Result<std::uint64_t, PacketError> read_u64(Cursor& c);
Result<std::array<std::uint8_t, 16>, PacketError> read_bytes16(Cursor& c);
Result<std::array<std::uint8_t, 32>, PacketError> read_bytes32(Cursor& c);
Result<std::array<std::uint8_t, 64>, PacketError> read_bytes64(Cursor& c);
Result<std::string, PacketError> read_str(Cursor& c);
Result<std::vector<std::uint32_t>, PacketError> read_list(Cursor& c);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// Body bytes of one frame (type byte first) to a message.
Result<Packet, PacketError> decode_packet(std::span<const std::uint8_t> body);

// The size of the body encode_packet would produce, or TooLarge for the first text
// over MAX_STRING_LEN. Lets a writer size a buffer once (e.g. with room for a prefix).
Result<std::size_t, PacketError> encoded_size(const Packet& packet);

// A message to its body bytes (type byte first). Fails only with TooLarge for a text
// over MAX_STRING_LEN; lists are cut to MAX_LIST_LEN entries.
Result<std::vector<std::uint8_t>, PacketError> encode_packet(const Packet& packet);

// Appends the body to `out` instead of returning a new buffer; on failure `out` is
// left as it was.
Result<void, PacketError> encode_packet_into(const Packet& packet, std::vector<std::uint8_t>& out);

}  // namespace zantvelk
