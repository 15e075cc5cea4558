#pragma once
// The partly received frame of one connection: bytes in, one frame out.
// It asks only for what the current frame still lacks, so it never holds a byte
// that belongs after the frame. The body buffer grows with the bytes that have
// arrived, not with the announced length, so a peer that announces a large frame
// and sends nothing costs no memory.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zantvelk {

inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

class FrameReader {
 public:
  enum class State { Prefix, Body, TooLarge, Complete };

  // The writable span the next read should fill: the rest of the prefix, or the
  // next part of the body (a chunk that grows with what has arrived).
  std::span<std::uint8_t> missing();

  // Records that `n` bytes were written into the span `missing()` returned.
  void advance(std::size_t n);

  State state() const { return state_; }
  bool complete() const { return state_ == State::Complete; }
  bool too_large() const { return state_ == State::TooLarge; }

  // The announced body length; valid once the prefix is complete.
  std::uint32_t announced() const { return announced_; }

  // The complete body; valid while complete().
  std::span<const std::uint8_t> body() const { return {body_.data(), body_have_}; }

  // Back to an empty prefix; releases the body buffer.
  void reset();

 private:
  State state_ = State::Prefix;
  std::array<std::uint8_t, 4> prefix_{};
  std::uint8_t prefix_have_ = 0;
  std::uint32_t announced_ = 0;
  std::vector<std::uint8_t> body_;  // allocated so far; grows with what arrives
  std::size_t body_have_ = 0;       // body bytes received
};

}  // namespace zantvelk
