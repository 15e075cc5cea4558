/*
 * Checks the packet codec in both directions against bodies spelled out as hex, then its field
 * readers, its UTF-8 check and its size limits. The byte builders id_entries and REGISTER_HEAD
 * have partners, ids and register_head, that give the decoded values, and each pair must change
 * together. Many tests run a table: a case goes through decode_packet or encode_packet, and the
 * whole result or error is compared. A body starts with its type byte, which is the index of the
 * message in the Packet variant plus one. The last test builds the largest message of each kind to
 * tie the limits to real bodies.
 */
#include "proto/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zantvelk {

// Readable failure messages for the codec's own types.
void PrintTo(const PacketError& e, std::ostream* os) {
  // Indexed by the numeric value of kind, so the names must stay in the order of that enum and
  // grow with it; a kind without a name would read past the array.
  static constexpr const char* NAMES[] = {"Io", "Truncated", "UnknownType", "InvalidUtf8", "TooLarge",
                                          "TrailingBytes"};
  *os << NAMES[static_cast<int>(e.kind)] << "(" << e.value << (e.text.empty() ? "" : ", ") << e.text
      << ")";
}
void PrintTo(const Packet& p, std::ostream* os) { *os << "Packet of type " << p.index() + 1; }

namespace {

using Bytes = std::vector<std::uint8_t>;

// "03 07 5b" to bytes; spaces are ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  // -1 means no high digit is waiting. A last digit without a partner is dropped without notice,
  // and characters other than hex digits and spaces are not detected, so the tables must be typed
  // with care.
  int nibble = -1;
  for (char ch : text) {
    if (ch == ' ') continue;
    // Digits sort before letters in ASCII, and OR with 0x20 folds upper case to lower: B (0x42)
    // becomes b (0x62), which gives 11.
    const int v = ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parentheses pick the constructor that takes a count; braces would mean a list of the two values
// n and byte.
Bytes filled(std::size_t n, std::uint8_t byte) { return Bytes(n, byte); }

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// 4-byte big-endian entries 1, 2, ..., n.
Bytes id_entries(std::size_t n) {
  Bytes out;
  for (std::uint32_t i = 1; i <= n; ++i) {
    out.insert(out.end(), {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16),
                           static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
  }
  return out;
}

// The decoded values of id_entries(n); both must keep the same start and step or the list cases
// stop matching.
std::vector<VelkId> ids(std::size_t n) {
  std::vector<VelkId> out;
  for (std::uint32_t i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

SessionToken token_of(std::uint8_t first) {
  SessionToken t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(first + i);
  return t;
}

// A Register body up to and including relay_key "k".
const Bytes REGISTER_HEAD = cat({hex("01 07 5B CD 15"), filled(32, 0xAA), hex("12 34 00 01 6B")});

// The decoded form of REGISTER_HEAD: 07 5B CD 15 is 123456789 and 12 34 is the reserved field.
// Timestamp and signature keep their defaults, which must equal what decoding a body without a
// tail gives.
msg::Register register_head() {
  PublicKey key;
  key.fill(0xAA);
  return {.velk_id = 123456789, .public_key = key, .reserved = 0x1234, .relay_key = std::string(1, 'k')};
}

// ---------------------------------------------------------------------------
// Bodies that decode.

struct DecodeCase {
  const char* name;
  Bytes body;
  Packet expected;
};

TEST(PacketDecode, AcceptsWellFormedBodies) {
  // The tail is a timestamp of 8 bytes and a signature of 64, present in full or not at all. The
  // ascending timestamp bytes expose a wrong byte order.
  msg::Register with_tail = register_head();
  with_tail.timestamp = 0x0102030405060708;
  with_tail.signature.fill(0x5C);

  // The PresenceQuery sits exactly on the list limit, since 01 00 is 256. The text case has 1 + 3
  // + 4 = 8 bytes and begins with NUL, so the expected string needs an explicit length; a plain
  // literal would end at once.
  const DecodeCase cases[] = {
      {"KeepAlive", hex("09"), msg::KeepAlive{}},
      {"RegisterAck with any nonzero byte is true", hex("02 02"), msg::RegisterAck{true}},
      {"RegisterAck false", hex("02 00"), msg::RegisterAck{false}},
      {"ConnectRequest", hex("03 07 5B CD 15 00 00"), msg::ConnectRequest{123456789, ""}},
      {"Register without tail", REGISTER_HEAD, register_head()},
      {"Register with tail", cat({REGISTER_HEAD, hex("01 02 03 04 05 06 07 08"), filled(64, 0x5C)}),
       with_tail},
      {"PresenceQuery with 256 ids", cat({hex("0F 01 00"), id_entries(256), hex("00 00")}),
       msg::PresenceQuery{ids(256), ""}},
      {"empty str", hex("08 00 00"), msg::ServerError{""}},
      {"str with NUL and multi-byte characters", hex("08 00 08 00 E2 82 AC F0 9D 84 9E"),
       msg::ServerError{std::string("\0\xE2\x82\xAC\xF0\x9D\x84\x9E", 8)}},
      {"WakeResult with bool 0xFF", hex("13 FF 00 02 6F 6B"), msg::WakeResult{true, "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_packet(c.body);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(r.error());
    EXPECT_EQ(*r, c.expected);
  }
}

// ---------------------------------------------------------------------------
// Bodies that are refused, each with the error it must give.

struct RefuseCase {
  const char* name;
  Bytes body;
  PacketError expected;
};

TEST(PacketDecode, RefusesMalformedBodies) {
  // Where a body has several faults, the one nearest the front decides. A bad relay_key is
  // reported although a tail follows, and a list count over 256 gives too_large with that count
  // even when no entries are there. Tails of 71 and 73 bytes sit on both sides of the valid 72 and
  // are refused as trailing bytes, not as truncated.
  const RefuseCase cases[] = {
      {"empty body", {}, PacketError::truncated()},
      {"type 0", hex("00"), PacketError::unknown_type(0)},
      {"type 20", hex("14"), PacketError::unknown_type(20)},
      {"type 255", hex("FF 00"), PacketError::unknown_type(255)},
      {"KeepAlive with a byte after it", hex("09 00"), PacketError::trailing_bytes()},
      {"RelayReady with a byte after it", hex("07 07"), PacketError::trailing_bytes()},
      {"RegisterAck without its byte", hex("02"), PacketError::truncated()},
      {"ConnectRequest cut in target_id", hex("03 07 5B CD"), PacketError::truncated()},
      {"ConnectRequest cut in str length", hex("03 07 5B CD 15 00"), PacketError::truncated()},
      {"token cut short", cat({hex("0A"), filled(15, 1)}), PacketError::truncated()},
      {"RelayInvite cut in reserved", cat({hex("04"), filled(16, 1), hex("00 00 00")}),
       PacketError::truncated()},
      {"str says 65535 but has 10 bytes", cat({hex("08 FF FF"), filled(10, 'a')}),
       PacketError::truncated()},
      {"str C3 28", hex("08 00 02 C3 28"), PacketError::invalid_utf8()},
      {"str with a surrogate", hex("08 00 03 ED A0 80"), PacketError::invalid_utf8()},
      {"Register with 1 byte of tail", cat({REGISTER_HEAD, filled(1, 0)}),
       PacketError::trailing_bytes()},
      {"Register with 71 bytes of tail", cat({REGISTER_HEAD, filled(71, 0)}),
       PacketError::trailing_bytes()},
      {"Register with 73 bytes of tail", cat({REGISTER_HEAD, filled(73, 0)}),
       PacketError::trailing_bytes()},
      {"Register with a bad relay_key and a tail",
       cat({hex("01 07 5B CD 15"), filled(32, 0), hex("00 00 00 01 FF"), filled(72, 0)}),
       PacketError::invalid_utf8()},
      {"PresenceQuery announcing 257 ids with all of them present",
       cat({hex("0F 01 01"), id_entries(257), hex("00 00")}), PacketError::too_large(257)},
      {"PresenceReply announcing 65535 ids", hex("10 FF FF"), PacketError::too_large(65535)},
      {"PresenceQuery announcing 2 ids carrying 7 bytes", cat({hex("0F 00 02"), filled(7, 0)}),
       PacketError::truncated()},
      {"PresenceQuery without relay_key", cat({hex("0F 00 01"), id_entries(1)}),
       PacketError::truncated()},
      {"PresenceReply with a byte after the list", cat({hex("10 00 01"), id_entries(1), hex("00")}),
       PacketError::trailing_bytes()},
      {"first text bad decides over a cut second text",
       cat({hex("0C"), filled(16, 0), hex("00 01 80 00")}), PacketError::invalid_utf8()},
      {"first text cut decides over the rest", cat({hex("0D"), filled(16, 0), hex("00 05 61")}),
       PacketError::truncated()},
      {"WakeRequest with a bad second text", hex("11 00 00 00 01 00 01 61 00 01 FE"),
       PacketError::invalid_utf8()},
      {"WakeRequest with both texts and a trailing byte", hex("11 00 00 00 01 00 00 00 00 00"),
       PacketError::trailing_bytes()},
      {"WakeResult without text", hex("13 01"), PacketError::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_packet(c.body);
    // The streamed message is evaluated only when the assertion fails, which is when r holds a
    // packet and r-> is valid.
    ASSERT_TRUE(r.has_error()) << "decoded as type " << r->index() + 1;
    EXPECT_EQ(r.error(), c.expected);
  }
}

TEST(PacketDecode, CopiesTextsAndListsIntoExactStorage) {
  const std::string text(40, 'x');  // past the small-string buffer
  auto r = decode_packet(cat({hex("0F 00 03"), id_entries(3), hex("00 28"), text_bytes(text)}));
  ASSERT_TRUE(r.has_value());
  const auto& q = std::get<msg::PresenceQuery>(*r);
  EXPECT_EQ(q.velk_ids, ids(3));
  // Room for exactly three: a vector grown by doubling would end at 4, so storage has to be sized
  // from the count.
  EXPECT_EQ(q.velk_ids.capacity(), 3u);
  EXPECT_EQ(q.relay_key, text);
  EXPECT_EQ(q.relay_key.capacity(), text.size());
}

// ---------------------------------------------------------------------------
// Encoding.

struct EncodeCase {
  const char* name;
  Packet packet;
  Bytes expected;
};

TEST(PacketEncode, WritesTheCatalogueLayout) {
  const std::string refusal = "invalid relay access key";
  msg::Register reg = register_head();
  msg::Register reg_with_tail = register_head();
  // 1700000000 is 0x6553F100, the low four bytes of the expected 8-byte timestamp.
  reg_with_tail.timestamp = 1700000000;
  reg_with_tail.signature.fill(0x11);

  // Encoding does not mirror the value exactly. A list of 300 ids is cut to 256, with the count 01
  // 00 matching what is written, and a Register gets its 72-byte tail even when timestamp and
  // signature are zero. True is written as 01, although decoding accepts any nonzero byte.
  const EncodeCase cases[] = {
      {"KeepAlive", msg::KeepAlive{}, hex("09")},
      {"ConnectRequest", msg::ConnectRequest{123456789, ""}, hex("03 07 5B CD 15 00 00")},
      {"ServerError of 24 bytes", msg::ServerError{refusal}, cat({hex("08 00 18"), text_bytes(refusal)})},
      {"PresenceReply with 300 ids keeps the first 256", msg::PresenceReply{ids(300)},
       cat({hex("10 01 00"), id_entries(256)})},
      {"PresenceReply with no ids", msg::PresenceReply{}, hex("10 00 00")},
      {"Register without timestamp still gets the zero tail", reg, cat({REGISTER_HEAD, filled(72, 0)})},
      {"Register with tail", reg_with_tail,
       cat({REGISTER_HEAD, hex("00 00 00 00 65 53 F1 00"), filled(64, 0x11)})},
      {"bool true is 1", msg::WakeResult{true, ""}, hex("13 01 00 00")},
      {"reserved is written as given", msg::IncomingConnection{token_of(0), 0xA1B2C3D4},
       cat({hex("0B"), hex("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"), hex("A1 B2 C3 D4")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_packet(c.packet);
    ASSERT_TRUE(r.has_value()) << testing::PrintToString(r.error());
    EXPECT_EQ(*r, c.expected);
    // The size must allow for the shortened list and the zero tail too, or it would disagree with
    // the bytes written.
    auto size = encoded_size(c.packet);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(*size, c.expected.size());
  }
  // 113 is type 1, velk_id 4, key 32, reserved 2, text length 2, timestamp 8 and signature 64; the
  // one-byte relay_key makes it 114.
  EXPECT_EQ(encode_packet(reg)->size(), 113u + reg.relay_key.size());
}

TEST(PacketEncode, RefusesTextsOverTheLimitAndAppendsNothing) {
  const std::string max(MAX_STRING_LEN, 'a');
  // The length field is 2 bytes wide, so 65535 is the longest text and 65536 would wrap to 0 if it
  // were written.
  const std::string over(MAX_STRING_LEN + 1, 'a');
  const std::string far_over(70000, 'a');
  // The first text over the limit, in field order, is the one reported, so 65536 wins over a later
  // 70000. In the PeerCandidates case the first text is exactly at the limit and passes, which
  // leaves the second to be reported.
  const struct {
    const char* name;
    Packet packet;
    std::uint64_t too_large;
  } cases[] = {
      {"ServerError of 65536 bytes", msg::ServerError{over}, 65536},
      {"both texts too long: the first is reported", msg::CandidateReport{{}, over, far_over}, 65536},
      {"only the second too long", msg::PeerCandidates{{}, max, far_over}, 70000},
      {"relay_key after a good wake_text", msg::WakeRequest{1, "wake", over}, 65536},
      {"Register relay_key", msg::Register{.relay_key = over}, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = encode_packet(c.packet);
    ASSERT_TRUE(r.has_error());
    EXPECT_EQ(r.error(), PacketError::too_large(c.too_large));
    EXPECT_EQ(encoded_size(c.packet).error(), PacketError::too_large(c.too_large));

    // The buffer already holds two bytes, and they must be all it holds after a refusal, so a
    // caller need not undo a half-written body.
    Bytes out = hex("AB CD");
    EXPECT_EQ(encode_packet_into(c.packet, out).error(), PacketError::too_large(c.too_large));
    EXPECT_EQ(out, hex("AB CD"));
  }
  EXPECT_TRUE(encode_packet(msg::ServerError{max}).has_value());
}

TEST(PacketEncode, AppendsAfterWhatTheBufferHolds) {
  Bytes out = hex("00 00 00 01");
  ASSERT_TRUE(encode_packet_into(msg::ConnectRequest{123456789, ""}, out).has_value());
  EXPECT_EQ(out, hex("00 00 00 01 03 07 5B CD 15 00 00"));
}

TEST(PacketEncode, FreshBufferStartsAtCapacity64) {
  auto r = encode_packet(msg::KeepAlive{});
  ASSERT_TRUE(r.has_value());
  // The body is one byte long, so the 64 comes from an initial reservation and not from the body's
  // size.
  EXPECT_EQ(r->capacity(), 64u);
}

// ---------------------------------------------------------------------------
// Every kind survives encode then decode.

TEST(PacketRoundTrip, EveryKindComesBack) {
  const std::string long_text(300, 'z');
  msg::Register reg = register_head();
  reg.timestamp = 1700000000;
  reg.signature.fill(0x42);

  // One packet of each kind. Lists stay within 256 ids because a longer one comes back cut and
  // would fail the equality check.
  const std::vector<Packet> packets = {
      reg,
      msg::RegisterAck{true},
      msg::ConnectRequest{987654321, "key"},
      msg::RelayInvite{token_of(1), 0},
      msg::TokenNotice{token_of(2)},
      msg::RelayJoin{token_of(3), "\xC3\xA9t\xC3\xA9"},
      msg::RelayReady{},
      msg::ServerError{"target Velk ID is offline"},
      msg::KeepAlive{},
      msg::ConnectAccepted{token_of(4)},
      msg::IncomingConnection{token_of(5), 7},
      msg::CandidateReport{token_of(6), "udp 127.0.0.1:5000", long_text},
      msg::PeerCandidates{token_of(7), "", "tcp [::1]:6000"},
      msg::FallbackRelayRequest{token_of(8)},
      msg::PresenceQuery{ids(3), "k"},
      msg::PresenceReply{ids(256)},
      msg::WakeRequest{123456789, "aa:bb:cc:dd:ee:ff", ""},
      msg::WakeForward{std::string("\0wake", 5)},
      msg::WakeResult{false, "helper offline"},
  };
  std::set<std::size_t> kinds;
  for (const auto& p : packets) {
    SCOPED_TRACE(testing::PrintToString(p));
    kinds.insert(p.index());
    auto body = encode_packet(p);
    ASSERT_TRUE(body.has_value());
    // Ties the type byte to the order of the alternatives in Packet: reordering them would change
    // the wire format.
    ASSERT_EQ((*body)[0], p.index() + 1);
    auto back = decode_packet(*body);
    ASSERT_TRUE(back.has_value()) << testing::PrintToString(back.error());
    EXPECT_EQ(*back, p);
  }
  // The set drops duplicates, so this holds just when each alternative of Packet has a sample
  // above; a new kind without one fails here.
  EXPECT_EQ(kinds.size(), std::variant_size_v<Packet>);
}

TEST(PacketRoundTrip, ListsOverTheLimitComeBackCut) {
  // A list over the limit is cut without an error, where a text over its limit is refused. The
  // PresenceQuery case has a relay_key behind the list, which decodes correctly only if the count
  // written is 256 and not 257.
  const struct {
    const char* name;
    Packet sent;
    Packet received;
  } cases[] = {
      {"PresenceQuery", msg::PresenceQuery{ids(257), "k"}, msg::PresenceQuery{ids(256), "k"}},
      {"PresenceReply", msg::PresenceReply{ids(1000)}, msg::PresenceReply{ids(256)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = encode_packet(c.sent);
    ASSERT_TRUE(body.has_value());
    auto back = decode_packet(*body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.received);
  }
}

// An absent tail and a zero tail decode to the same value, so encoding adds 72 zero bytes and the
// packet still compares equal, though the two bodies differ.
TEST(PacketRoundTrip, RegisterWithoutTailComesBackWithZeroTail) {
  auto first = decode_packet(REGISTER_HEAD);
  ASSERT_TRUE(first.has_value());
  auto body = encode_packet(*first);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, cat({REGISTER_HEAD, filled(72, 0)}));
  auto back = decode_packet(*body);
  ASSERT_TRUE(back.has_value());
  const auto& reg = std::get<msg::Register>(*back);
  EXPECT_EQ(reg.timestamp, 0u);
  EXPECT_EQ(reg.signature, Signature{});
  EXPECT_EQ(*back, *first);
}

// ---------------------------------------------------------------------------
// Field readers.

TEST(FieldReaders, ReadBigEndianAndAdvance) {
  const Bytes body = hex("FF 01 02 03 04 05 06 07 08 00 02 68 69 00 02 00 00 00 01 FF FF FF FF");
  // Starts behind the FF byte. From there the reads take 01 02, then 03 to 06, then 07, then 08 as
  // true, then length 2 and hi, then count 2 with two entries, which uses up the body.
  Cursor c{body, 1};
  EXPECT_EQ(*read_u16(c), 0x0102);
  EXPECT_EQ(*read_u32(c), 0x03040506u);
  EXPECT_EQ(*read_u8(c), 0x07);
  EXPECT_EQ(*read_bool(c), true);
  EXPECT_EQ(*read_str(c), "hi");
  EXPECT_EQ(*read_list(c), (std::vector<std::uint32_t>{1, 0xFFFFFFFF}));
  EXPECT_EQ(c.remaining(), 0u);

  const Bytes wide = cat({hex("01 02 03 04 05 06 07 08"), filled(16, 1), filled(32, 2), filled(64, 3)});
  Cursor w{wide};
  EXPECT_EQ(*read_u64(w), 0x0102030405060708u);
  EXPECT_EQ(read_bytes16(w)->front(), 1);
  EXPECT_EQ(read_bytes32(w)->front(), 2);
  EXPECT_EQ(read_bytes64(w)->front(), 3);
  EXPECT_EQ(w.remaining(), 0u);
}

// The readers return different result types, so this wrapper gives them one signature that fits a
// table of function pointers. error is left as it was when the read succeeds.
template <auto Read>
bool run_reader(Cursor& c, PacketError& error) {
  auto r = Read(c);
  if (r.has_error()) error = r.error();
  return r.has_value();
}

// Each reader given too little (the cursor starts one byte in, as mid-body) must
// fail with its error and leave the position where it was.
TEST(FieldReaders, FailWithoutMoving) {
  // For str and list the fault can lie behind a complete length: 00 03 61 62 announces three bytes
  // and has two. The position must then be back at the length, not behind it.
  const struct {
    const char* name;
    Bytes after_start;
    bool (*read)(Cursor&, PacketError&);
    PacketError expected;
  } cases[] = {
      {"u8 on nothing", {}, run_reader<read_u8>, PacketError::truncated()},
      {"bool on nothing", {}, run_reader<read_bool>, PacketError::truncated()},
      {"u16 on 1 byte", hex("01"), run_reader<read_u16>, PacketError::truncated()},
      {"u32 on 3 bytes", hex("01 02 03"), run_reader<read_u32>, PacketError::truncated()},
      {"u64 on 7 bytes", filled(7, 1), run_reader<read_u64>, PacketError::truncated()},
      {"bytes16 on 15", filled(15, 1), run_reader<read_bytes16>, PacketError::truncated()},
      {"bytes32 on 31", filled(31, 1), run_reader<read_bytes32>, PacketError::truncated()},
      {"bytes64 on 63", filled(63, 1), run_reader<read_bytes64>, PacketError::truncated()},
      {"str without full length", hex("00"), run_reader<read_str>, PacketError::truncated()},
      {"str shorter than its length", hex("00 03 61 62"), run_reader<read_str>, PacketError::truncated()},
      {"str overlong NUL", hex("00 02 C0 80"), run_reader<read_str>, PacketError::invalid_utf8()},
      {"list without full count", hex("00"), run_reader<read_list>, PacketError::truncated()},
      {"list with a cut entry", hex("00 01 00 00 00"), run_reader<read_list>, PacketError::truncated()},
      {"list of 257", cat({hex("01 01"), id_entries(257)}), run_reader<read_list>,
       PacketError::too_large(257)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = cat({hex("EE"), c.after_start});
    Cursor cursor{body, 1};
    PacketError got;
    ASSERT_FALSE(c.read(cursor, got));
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(cursor.pos, 1u);
  }
}

// ---------------------------------------------------------------------------
// UTF-8 validation, at the edges of every rule.

TEST(Utf8, AcceptsOnlyWellFormedSequences) {
  // Many cases sit at the limits on the second byte: after E0 it starts at A0, after ED it ends at
  // 9F, after F0 it starts at 90 and after F4 it ends at 8F. C0 80 and C1 BF would encode U+0000
  // and U+007F, which fit in one byte, so they are overlong.
  const struct {
    const char* name;
    Bytes bytes;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"ASCII with NUL", hex("61 00 62"), true},
      {"two-byte lowest U+0080", hex("C2 80"), true},
      {"three-byte lowest U+0800", hex("E0 A0 80"), true},
      {"last before surrogates U+D7FF", hex("ED 9F BF"), true},
      {"first after surrogates U+E000", hex("EE 80 80"), true},
      {"four-byte lowest U+10000", hex("F0 90 80 80"), true},
      {"highest U+10FFFF", hex("F4 8F BF BF"), true},
      {"overlong two-byte C0 80", hex("C0 80"), false},
      {"overlong two-byte C1 BF", hex("C1 BF"), false},
      {"overlong three-byte", hex("E0 9F BF"), false},
      {"overlong four-byte", hex("F0 8F BF BF"), false},
      {"surrogate U+D800", hex("ED A0 80"), false},
      {"surrogate U+DFFF", hex("ED BF BF"), false},
      {"above U+10FFFF", hex("F4 90 80 80"), false},
      {"lead F5", hex("F5 80 80 80"), false},
      {"lead FF", hex("FF"), false},
      {"stray continuation", hex("80"), false},
      {"C3 28", hex("C3 28"), false},
      {"cut three-byte at end", hex("E2 82"), false},
      {"cut four-byte at end", hex("F0 9D 84"), false},
      {"bad third byte", hex("E2 82 28"), false},
      {"bad fourth byte", hex("F0 9D 84 20"), false},
      // Past the 16-byte ASCII skip, and sequences straddling its blocks.
      {"long ASCII then euro", cat({filled(31, 'a'), hex("E2 82 AC")}), true},
      {"sequence across a block edge", cat({filled(15, 'a'), hex("F0 9D 84 9E"), filled(20, 'b')}), true},
      {"long ASCII then a cut sequence", cat({filled(40, 'a'), hex("E2 82")}), false},
      {"bad byte deep in ASCII", cat({filled(33, 'a'), hex("FE"), filled(33, 'a')}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    // Long texts are checked 16 bytes at a time: the verdict must not depend on
    // where the sequence falls against those blocks, nor on the text's end.
    for (std::size_t before = 0; before <= 40; ++before) {
      // The padding cannot change a verdict: b is no continuation byte, so a cut sequence stays
      // cut. With 41 offsets and 5 endings each case is checked in 205 placements.
      for (std::size_t after : {0, 1, 15, 16, 17}) {
        const Bytes placed = cat({filled(before, 'a'), c.bytes, filled(after, 'b')});
        ASSERT_EQ(is_valid_utf8(placed), c.valid) << before << " bytes before, " << after << " after";
      }
    }
  }
}

}  // namespace
}  // namespace zantvelk

namespace zantvelk {
namespace {

// Each kind with every text at MAX_STRING_LEN and every list at MAX_LIST_LEN.
Packet largest_of(std::size_t index) {
  Packet p = [index] {
    Packet out;
    // Default-construct alternative `index` (a tiny table of factories).
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((I == index ? (out = std::variant_alternative_t<I, Packet>{}, 0) : 0), ...);
    }(std::make_index_sequence<std::variant_size_v<Packet>>{});
    return out;
  }();
  const std::string text(MAX_STRING_LEN, 'a');
  const std::vector<VelkId> ids(MAX_LIST_LEN, 123456789);
  std::visit(
      [&](auto& m) {
        // Fields are found by name, and a message without one skips the line at compile time. A
        // new text or list field under another name would stay empty, and the size check in the
        // test below would come out short.
        if constexpr (requires { m.relay_key; }) m.relay_key = text;
        if constexpr (requires { m.text; }) m.text = text;
        if constexpr (requires { m.wake_text; }) m.wake_text = text;
        if constexpr (requires { m.candidate_a; }) m.candidate_a = m.candidate_b = text;
        if constexpr (requires { m.velk_ids; }) m.velk_ids = ids;
        // Does not lengthen the body, since the tail is written for zero as well; it makes the
        // round trip carry a nonzero timestamp.
        if constexpr (requires { m.timestamp; }) m.timestamp = 1;
      },
      p);
  return p;
}

TEST(PacketLimits, LargestBodyOfEachKindIsWhatTheCatalogueAllows) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < std::variant_size_v<Packet>; ++i) {
    SCOPED_TRACE(i + 1);
    const Packet largest = largest_of(i);
    auto body = encode_packet(largest);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(body->size(), max_body_len(packet_type(largest)));
    EXPECT_LE(body->size(), MAX_BODY_LEN);
    auto back = decode_packet(*body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, largest);
    // One byte more can never decode.
    body->push_back(0);
    EXPECT_FALSE(decode_packet(*body).has_value());
    // body has grown by the extra byte, so 1 is taken off to get the real size back.
    most = std::max(most, body->size() - 1);
  }
  EXPECT_EQ(most, MAX_BODY_LEN);
  // Reached by the kinds with a token and two texts: 1 + 16 + 2 * (2 + 65535) = 131091.
  EXPECT_EQ(MAX_BODY_LEN, 131091u);
}

}  // namespace
}  // namespace zantvelk
