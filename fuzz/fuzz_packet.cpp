// Arbitrary bytes through the body codec. Whatever decodes must encode again, and
// the re-encoded body must decode to the same message and equal the input but for
// the two things the encoder writes canonically: bools as 0/1, and Register's tail
// (a body without one gets 72 zero bytes). UTF-8 validation is checked against a
// plain code-point decoder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "proto/packet.hpp"

namespace {

#define ZV_CHECK(cond)        \
  do {                        \
    if (!(cond)) std::abort(); \
  } while (0)

// Decodes code points by their bit patterns and judges the values they make.
bool reference_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t b = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    static constexpr std::uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_FOR_LEN[len]) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zantvelk;
  const std::span<const std::uint8_t> input(data, size);

  ZV_CHECK(is_valid_utf8(input) == reference_utf8(input));

  // A reader either fails in place or moves exactly past what it read.
  {
    Cursor c{input};
    auto s = read_str(c);
    if (s.has_value()) {
      ZV_CHECK(c.pos == 2 + s->size());
    } else {
      ZV_CHECK(c.pos == 0);
    }
  }

  auto decoded = decode_packet(input);
  if (!decoded) return 0;

  auto body = encode_packet(*decoded);
  ZV_CHECK(body.has_value());  // a decoded message never holds an over-long text
  auto sized = encoded_size(*decoded);
  ZV_CHECK(sized.has_value() && *sized == body->size());

  auto again = decode_packet(*body);
  ZV_CHECK(again.has_value());
  ZV_CHECK(*again == *decoded);

  std::vector<std::uint8_t> expected(input.begin(), input.end());
  const auto type = static_cast<PacketType>(expected[0]);
  if (type == PacketType::RegisterAck || type == PacketType::WakeResult) {
    expected[1] = expected[1] != 0 ? 1 : 0;
  }
  if (type == PacketType::Register && body->size() == expected.size() + 72) {
    expected.resize(expected.size() + 72, 0);
  }
  ZV_CHECK(*body == expected);

  std::vector<std::uint8_t> framed = {0xDE, 0xAD};
  ZV_CHECK(encode_packet_into(*decoded, framed).has_value());
  ZV_CHECK(framed.size() == 2 + body->size());
  ZV_CHECK(std::equal(body->begin(), body->end(), framed.begin() + 2));
  return 0;
}
