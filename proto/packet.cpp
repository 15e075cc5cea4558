#include "proto/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <utility>

namespace zantvelk {
namespace {

// A fresh encode buffer starts with this capacity, which holds every frequent
// message (KeepAlive, token messages, short texts). A larger body is measured first
// and gets its exact size at once, so a buffer is allocated once per message.
constexpr std::size_t INITIAL_ENCODE_CAPACITY = 64;

// Register's optional tail: uint64 timestamp, then a 64-byte signature.
constexpr std::size_t REGISTER_TAIL_LEN = 8 + 64;

// Whole-word loads and stores with one byte swap: written byte by byte, GCC
// vectorises the id-list loops into per-byte stores that cost several times more.
template <class T>
T to_big_endian(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    return v;
  } else if constexpr (sizeof(T) == 2) {
    return __builtin_bswap16(v);
  } else if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <class T>
T load_be(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return to_big_endian(v);
}

template <class T>
void store_be(std::uint8_t* p, T v) {
  v = to_big_endian(v);
  std::memcpy(p, &v, sizeof v);
}

// The fields of each kind in wire order, handed one by one to `visit`. The field's
// C++ type names its encoding: uint16/32/64, bool, bytesN, str, list. Register's
// tail is not listed here: decoding has its own rule for it.
template <class M, class V>
void for_each_field(M& m, V& visit) {
  using T = std::remove_cvref_t<M>;
  if constexpr (std::is_same_v<T, msg::Register>) {
    visit(m.velk_id), visit(m.public_key), visit(m.reserved), visit(m.relay_key);
  } else if constexpr (std::is_same_v<T, msg::RegisterAck>) {
    visit(m.ok);
  } else if constexpr (std::is_same_v<T, msg::ConnectRequest>) {
    visit(m.target_id), visit(m.relay_key);
  } else if constexpr (std::is_same_v<T, msg::RelayInvite> ||
                       std::is_same_v<T, msg::IncomingConnection>) {
    visit(m.token), visit(m.reserved);
  } else if constexpr (std::is_same_v<T, msg::TokenNotice> ||
                       std::is_same_v<T, msg::ConnectAccepted> ||
                       std::is_same_v<T, msg::FallbackRelayRequest>) {
    visit(m.token);
  } else if constexpr (std::is_same_v<T, msg::RelayJoin>) {
    visit(m.token), visit(m.relay_key);
  } else if constexpr (std::is_same_v<T, msg::RelayReady> || std::is_same_v<T, msg::KeepAlive>) {
    // no fields
  } else if constexpr (std::is_same_v<T, msg::ServerError>) {
    visit(m.text);
  } else if constexpr (std::is_same_v<T, msg::CandidateReport> ||
                       std::is_same_v<T, msg::PeerCandidates>) {
    visit(m.token), visit(m.candidate_a), visit(m.candidate_b);
  } else if constexpr (std::is_same_v<T, msg::PresenceQuery>) {
    visit(m.velk_ids), visit(m.relay_key);
  } else if constexpr (std::is_same_v<T, msg::PresenceReply>) {
    visit(m.velk_ids);
  } else if constexpr (std::is_same_v<T, msg::WakeRequest>) {
    visit(m.helper_id), visit(m.wake_text), visit(m.relay_key);
  } else if constexpr (std::is_same_v<T, msg::WakeForward>) {
    visit(m.wake_text);
  } else if constexpr (std::is_same_v<T, msg::WakeResult>) {
    visit(m.ok), visit(m.text);
  } else {
    static_assert(!sizeof(T), "message kind without a field list");
  }
}

template <class M>
constexpr bool IS_REGISTER = std::is_same_v<std::remove_cvref_t<M>, msg::Register>;

template <class M, class V>
void for_each_tail_field(M& m, V& visit) {
  visit(m.timestamp), visit(m.signature);
}

// Reads fields off a cursor. The first failure is kept and every later read is a
// no-op, so a kind's fields can be read straight down and the first bad field
// decides the error. A failed read leaves the cursor where it was.
class FieldReader {
 public:
  explicit FieldReader(Cursor& c) : c_(c) {}

  bool ok() const { return kind_ == Ok; }
  PacketError error() const {
    switch (kind_) {
      case InvalidUtf8: return PacketError::invalid_utf8();
      case TooLarge: return PacketError::too_large(value_);
      case TrailingBytes: return PacketError::trailing_bytes();
      default: return PacketError::truncated();
    }
  }
  void fail_trailing() { fail(TrailingBytes); }
  void expect_end() {
    if (ok() && c_.remaining() != 0) fail(TrailingBytes);
  }

  void operator()(std::uint8_t& v) {
    if (const auto* p = take(1)) v = p[0];
  }
  void operator()(bool& v) {
    if (const auto* p = take(1)) v = p[0] != 0;
  }
  void operator()(std::uint16_t& v) {
    if (const auto* p = take(2)) v = load_be<std::uint16_t>(p);
  }
  void operator()(std::uint32_t& v) {
    if (const auto* p = take(4)) v = load_be<std::uint32_t>(p);
  }
  void operator()(std::uint64_t& v) {
    if (const auto* p = take(8)) v = load_be<std::uint64_t>(p);
  }
  template <std::size_t N>
  void operator()(std::array<std::uint8_t, N>& v) {
    if (const auto* p = take(N)) std::memcpy(v.data(), p, N);
  }

  void operator()(std::string& v) {
    if (!ok()) return;
    const std::size_t rest = c_.remaining();
    if (rest < 2) return fail(Truncated);
    const std::uint8_t* p = c_.body.data() + c_.pos;
    const std::size_t len = load_be<std::uint16_t>(p);
    if (rest - 2 < len) return fail(Truncated);
    if (!is_valid_utf8({p + 2, len})) return fail(InvalidUtf8);
    // Constructed rather than assigned: assign() may round the capacity up, the
    // constructor allocates exactly `len` bytes.
    v = std::string(reinterpret_cast<const char*>(p + 2), len);
    c_.pos += 2 + len;
  }

  void operator()(std::vector<std::uint32_t>& v) {
    if (!ok()) return;
    const std::size_t rest = c_.remaining();
    if (rest < 2) return fail(Truncated);
    const std::uint8_t* p = c_.body.data() + c_.pos;
    const std::size_t count = load_be<std::uint16_t>(p);
    // The count is judged before any entry, so an over-long list costs nothing.
    if (count > MAX_LIST_LEN) return fail(TooLarge, count);
    if ((rest - 2) / 4 < count) return fail(Truncated);
    std::vector<std::uint32_t> ids(count);
    p += 2;
    for (std::size_t i = 0; i < count; ++i) ids[i] = load_be<std::uint32_t>(p + 4 * i);
    v = std::move(ids);
    c_.pos += 2 + 4 * count;
  }

 private:
  enum Kind : std::uint8_t { Ok, Truncated, InvalidUtf8, TooLarge, TrailingBytes };

  const std::uint8_t* take(std::size_t n) {
    if (!ok()) return nullptr;
    if (c_.remaining() < n) {
      fail(Truncated);
      return nullptr;
    }
    const std::uint8_t* p = c_.body.data() + c_.pos;
    c_.pos += n;
    return p;
  }
  void fail(Kind k, std::size_t value = 0) {
    kind_ = k;
    value_ = value;
  }

  Cursor& c_;
  Kind kind_ = Ok;
  std::size_t value_ = 0;
};

// Runs one field reader on a cursor and turns its outcome into a result.
template <class T>
Result<T, PacketError> read_one(Cursor& c) {
  T v{};
  FieldReader r(c);
  r(v);
  if (!r.ok()) return r.error();
  return v;
}

// Adds up a body's size and finds the first text too long to encode.
struct SizeCounter {
  std::size_t size = 1;  // the type byte
  std::size_t too_long = 0;

  void operator()(bool) { size += 1; }
  void operator()(std::uint16_t) { size += 2; }
  void operator()(std::uint32_t) { size += 4; }
  void operator()(std::uint64_t) { size += 8; }
  template <std::size_t N>
  void operator()(const std::array<std::uint8_t, N>&) {
    size += N;
  }
  void operator()(const std::string& s) {
    if (s.size() > MAX_STRING_LEN && too_long == 0) too_long = s.size();
    size += 2 + s.size();
  }
  void operator()(const std::vector<std::uint32_t>& ids) {
    size += 2 + 4 * std::min(ids.size(), MAX_LIST_LEN);
  }
};

// Appends fields to a buffer that already has room for all of them.
struct FieldWriter {
  std::vector<std::uint8_t>& out;

  void put(const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

  void operator()(bool v) { out.push_back(v ? 1 : 0); }
  void operator()(std::uint16_t v) {
    std::uint8_t b[2];
    store_be<std::uint16_t>(b, v);
    put(b, 2);
  }
  void operator()(std::uint32_t v) {
    std::uint8_t b[4];
    store_be<std::uint32_t>(b, v);
    put(b, 4);
  }
  void operator()(std::uint64_t v) {
    std::uint8_t b[8];
    store_be<std::uint64_t>(b, v);
    put(b, 8);
  }
  template <std::size_t N>
  void operator()(const std::array<std::uint8_t, N>& v) {
    put(v.data(), N);
  }
  void operator()(const std::string& s) {
    (*this)(static_cast<std::uint16_t>(s.size()));
    put(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void operator()(const std::vector<std::uint32_t>& ids) {
    const std::size_t count = std::min(ids.size(), MAX_LIST_LEN);
    std::uint8_t b[2 + 4 * MAX_LIST_LEN];
    store_be<std::uint16_t>(b, static_cast<std::uint16_t>(count));
    for (std::size_t i = 0; i < count; ++i) store_be<std::uint32_t>(b + 2 + 4 * i, ids[i]);
    put(b, 2 + 4 * count);
  }
};

template <class M>
SizeCounter measure(const M& m) {
  SizeCounter counter;
  for_each_field(m, counter);
  if constexpr (IS_REGISTER<M>) counter.size += REGISTER_TAIL_LEN;
  return counter;
}

template <std::size_t I>
Result<Packet, PacketError> decode_kind(Cursor& c) {
  // Decoded into a local and moved into the result once: building the result
  // first and overwriting it on failure makes GCC clear the whole result up front.
  std::variant_alternative_t<I, Packet> m;
  FieldReader reader(c);
  for_each_field(m, reader);
  if constexpr (IS_REGISTER<decltype(m)>) {
    // No tail at all leaves timestamp 0 and a zero signature; a partial tail is
    // refused like any other leftover bytes.
    if (reader.ok() && c.remaining() != 0) {
      if (c.remaining() >= REGISTER_TAIL_LEN) {
        for_each_tail_field(m, reader);
      } else {
        reader.fail_trailing();
      }
    }
  }
  reader.expect_end();
  if (!reader.ok()) return reader.error();
  return Result<Packet, PacketError>(boost::system::in_place_value, std::in_place_index<I>,
                                     std::move(m));
}

using KindDecoder = Result<Packet, PacketError> (*)(Cursor&);

template <std::size_t... I>
constexpr std::array<KindDecoder, sizeof...(I)> make_decoders(std::index_sequence<I...>) {
  return {&decode_kind<I>...};
}

// Indexed by type byte - 1, which is the Packet alternative's index.
constexpr auto DECODERS = make_decoders(std::make_index_sequence<std::variant_size_v<Packet>>{});

}  // namespace

Result<std::uint8_t, PacketError> read_u8(Cursor& c) { return read_one<std::uint8_t>(c); }
Result<bool, PacketError> read_bool(Cursor& c) { return read_one<bool>(c); }
Result<std::uint16_t, PacketError> read_u16(Cursor& c) { return read_one<std::uint16_t>(c); }
Result<std::uint32_t, PacketError> read_u32(Cursor& c) { return read_one<std::uint32_t>(c); }
Result<std::uint64_t, PacketError> read_u64(Cursor& c) { return read_one<std::uint64_t>(c); }
Result<std::array<std::uint8_t, 16>, PacketError> read_bytes16(Cursor& c) {
  return read_one<std::array<std::uint8_t, 16>>(c);
}
Result<std::array<std::uint8_t, 32>, PacketError> read_bytes32(Cursor& c) {
  return read_one<std::array<std::uint8_t, 32>>(c);
}
Result<std::array<std::uint8_t, 64>, PacketError> read_bytes64(Cursor& c) {
  return read_one<std::array<std::uint8_t, 64>>(c);
}
Result<std::string, PacketError> read_str(Cursor& c) { return read_one<std::string>(c); }
Result<std::vector<std::uint32_t>, PacketError> read_list(Cursor& c) {
  return read_one<std::vector<std::uint32_t>>(c);
}

Result<Packet, PacketError> decode_packet(std::span<const std::uint8_t> body) {
  if (body.empty()) return PacketError::truncated();
  const std::uint8_t type = body[0];
  if (type == 0 || type > DECODERS.size()) return PacketError::unknown_type(type);
  Cursor c{body, 1};
  return DECODERS[type - 1](c);
}

Result<std::size_t, PacketError> encoded_size(const Packet& packet) {
  const SizeCounter counter = std::visit([](const auto& m) { return measure(m); }, packet);
  if (counter.too_long != 0) return PacketError::too_large(counter.too_long);
  return counter.size;
}

Result<void, PacketError> encode_packet_into(const Packet& packet, std::vector<std::uint8_t>& out) {
  return std::visit(
      [&out, type = static_cast<std::uint8_t>(packet_type(packet))](
          const auto& m) -> Result<void, PacketError> {
        // Sized first, so a text that is too long fails before a byte is appended
        // and the buffer grows at most once.
        const SizeCounter counter = measure(m);
        if (counter.too_long != 0) return PacketError::too_large(counter.too_long);
        const std::size_t need = out.size() + counter.size;
        if (need > out.capacity()) {
          out.reserve(std::max({need, 2 * out.capacity(), INITIAL_ENCODE_CAPACITY}));
        }
        FieldWriter writer{out};
        out.push_back(type);
        for_each_field(m, writer);
        if constexpr (IS_REGISTER<decltype(m)>) for_each_tail_field(m, writer);
        return {};
      },
      packet);
}

Result<std::vector<std::uint8_t>, PacketError> encode_packet(const Packet& packet) {
  std::vector<std::uint8_t> out;
  auto r = encode_packet_into(packet, out);
  if (!r) return r.error();
  return out;
}

}  // namespace zantvelk
