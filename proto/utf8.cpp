// Strict UTF-8 validation for the codec's str fields: no overlong forms, no
// surrogates, nothing above U+10FFFF. Every decoded text passes through here, and
// texts reach 65,535 bytes, so long inputs take a 16-bytes-at-a-time path.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "proto/packet.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_UTF8_SSSE3 1
#endif

namespace zantvelk {
namespace {

// One sequence at a time, by the table of well-formed byte sequences: the second
// byte's range depends on the lead byte, which is what keeps overlongs, surrogates
// and values past U+10FFFF out; every other continuation byte is 80..BF.
bool valid_utf8_scalar(const std::uint8_t* p, const std::uint8_t* const end) {
  while (p != end) {
    // Runs of ASCII, the common case, are skipped 16 bytes per step.
    if (end - p >= 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) == 0) {
        p += 16;
        continue;
      }
    }
    const std::uint8_t* const stop = end - p > 16 ? p + 16 : end;
    while (p < stop) {
      const std::uint8_t lead = *p;
      if (lead < 0x80) {
        ++p;
        continue;
      }
      std::size_t len;
      std::uint8_t lo = 0x80;
      std::uint8_t hi = 0xBF;
      if (lead < 0xC2) {
        return false;  // a stray continuation byte, or an overlong two-byte form
      } else if (lead < 0xE0) {
        len = 2;
      } else if (lead < 0xF0) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;       // overlong below U+0800
        else if (lead == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
      } else if (lead < 0xF5) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;       // overlong below U+10000
        else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
      } else {
        return false;
      }
      if (static_cast<std::size_t>(end - p) < len) return false;
      if (p[1] < lo || p[1] > hi) return false;
      for (std::size_t i = 2; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return false;
      }
      p += len;
    }
  }
  return true;
}

#ifdef ZV_UTF8_SSSE3

// Vectorised form of the same rules. Every byte is judged together with the byte
// before it: three 16-entry tables, indexed by the previous byte's high and low
// nibble and the current byte's high nibble, each give the set of faults that pair
// could be; a fault is present when all three agree. What pairs cannot see (a third
// or fourth byte that must be a continuation) is checked from the bytes two and
// three back.
namespace simd {

constexpr std::uint8_t TOO_SHORT = 1 << 0;   // lead byte not followed by a continuation
constexpr std::uint8_t TOO_LONG = 1 << 1;    // ASCII followed by a continuation
constexpr std::uint8_t OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr std::uint8_t TOO_LARGE = 1 << 3;   // F4 90..BF, F5..FF
constexpr std::uint8_t SURROGATE = 1 << 4;   // ED A0..BF
constexpr std::uint8_t OVERLONG_2 = 1 << 5;  // C0, C1
constexpr std::uint8_t TOO_LARGE_1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t OVERLONG_4 = 1 << 6;      // F0 80..8F
constexpr std::uint8_t TWO_CONTS = 1 << 7;   // continuation after continuation
constexpr std::uint8_t CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

__attribute__((target("ssse3"))) inline __m128i table(std::uint8_t a0, std::uint8_t a1,
    std::uint8_t a2, std::uint8_t a3, std::uint8_t a4, std::uint8_t a5, std::uint8_t a6,
    std::uint8_t a7, std::uint8_t a8, std::uint8_t a9, std::uint8_t a10, std::uint8_t a11,
    std::uint8_t a12, std::uint8_t a13, std::uint8_t a14, std::uint8_t a15) {
  return _mm_setr_epi8(static_cast<char>(a0), static_cast<char>(a1), static_cast<char>(a2),
                       static_cast<char>(a3), static_cast<char>(a4), static_cast<char>(a5),
                       static_cast<char>(a6), static_cast<char>(a7), static_cast<char>(a8),
                       static_cast<char>(a9), static_cast<char>(a10), static_cast<char>(a11),
                       static_cast<char>(a12), static_cast<char>(a13), static_cast<char>(a14),
                       static_cast<char>(a15));
}

__attribute__((target("ssse3"))) inline __m128i high_nibbles(__m128i v) {
  return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// The faults in one block, given the block before it.
__attribute__((target("ssse3"))) inline __m128i block_faults(__m128i input, __m128i prev_input) {
  const __m128i prev1 = _mm_alignr_epi8(input, prev_input, 15);

  const __m128i byte_1_high = _mm_shuffle_epi8(
      table(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,  // 0___
            TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS,                                      // 10__
            TOO_SHORT | OVERLONG_2,                                                          // 1100
            TOO_SHORT,                                                                       // 1101
            TOO_SHORT | OVERLONG_3 | SURROGATE,                                              // 1110
            TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4),                            // 1111
      high_nibbles(prev1));

  const __m128i byte_1_low = _mm_shuffle_epi8(
      table(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4,  // ____0000
            CARRY | OVERLONG_2,                            // ____0001
            CARRY, CARRY,                                  // ____001_
            CARRY | TOO_LARGE,                             // ____0100
            CARRY | TOO_LARGE | TOO_LARGE_1000,            // ____0101
            CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
            CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
            CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
            CARRY | TOO_LARGE | TOO_LARGE_1000,
            CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,  // ____1101
            CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000),
      _mm_and_si128(prev1, _mm_set1_epi8(0x0F)));

  const __m128i byte_2_high = _mm_shuffle_epi8(
      table(TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
            TOO_SHORT,                                                                        // 0___
            TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,    // 1000
            TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE,                      // 1001
            TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,                       // 101_
            TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
            TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT),                                     // 11__
      high_nibbles(input));

  const __m128i pair_faults = _mm_and_si128(_mm_and_si128(byte_1_high, byte_1_low), byte_2_high);

  // A byte two after an E0..EF lead, or three after an F0..FF lead, must be a
  // continuation. Pairs flag continuation-after-continuation as TWO_CONTS (bit 7),
  // so that bit must be set exactly where a third or fourth byte is due.
  const __m128i prev2 = _mm_alignr_epi8(input, prev_input, 14);
  const __m128i prev3 = _mm_alignr_epi8(input, prev_input, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i due = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(due, pair_faults);
}

// Nonzero when the block ends inside a sequence: a lead byte in one of the last
// three positions with too few bytes after it in the block.
__attribute__((target("ssse3"))) inline __m128i ends_mid_sequence(__m128i input) {
  const __m128i max_value = table(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                  0xFF, 0xFF, 0xF0 - 1, 0xE0 - 1, 0xC0 - 1);
  return _mm_subs_epu8(input, max_value);
}

struct Scan {
  __m128i faults = _mm_setzero_si128();
  __m128i prev_input = _mm_setzero_si128();
  __m128i prev_incomplete = _mm_setzero_si128();
};

__attribute__((target("ssse3"))) inline void scan_block(Scan& s, __m128i input) {
  if (_mm_movemask_epi8(input) == 0) {
    // All ASCII: fine unless the block before ended inside a sequence.
    s.faults = _mm_or_si128(s.faults, s.prev_incomplete);
    s.prev_incomplete = _mm_setzero_si128();
  } else {
    s.faults = _mm_or_si128(s.faults, block_faults(input, s.prev_input));
    s.prev_incomplete = ends_mid_sequence(input);
  }
  s.prev_input = input;
}

__attribute__((target("ssse3"))) bool valid_utf8_ssse3(const std::uint8_t* p,
                                                       const std::uint8_t* const end) {
  Scan s;
  for (; end - p >= 16; p += 16) {
    scan_block(s, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  if (p != end) {
    // The last partial block, padded with zeros: ASCII, so a sequence cut by the
    // end of the text shows as too short.
    alignas(16) std::uint8_t last[16] = {};
    std::memcpy(last, p, static_cast<std::size_t>(end - p));
    scan_block(s, _mm_load_si128(reinterpret_cast<const __m128i*>(last)));
  }
  const __m128i faults = _mm_or_si128(s.faults, s.prev_incomplete);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) == 0xFFFF;
}

bool have_ssse3() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return have;
}

}  // namespace simd

#endif

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* const p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
#ifdef ZV_UTF8_SSSE3
  // Short texts (keys, small reports) are done before the vector setup would pay off.
  if (bytes.size() >= 32 && simd::have_ssse3()) return simd::valid_utf8_ssse3(p, end);
#endif
  return valid_utf8_scalar(p, end);
}

}  // namespace zantvelk
