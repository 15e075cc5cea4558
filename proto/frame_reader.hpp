#pragma once
// The partly received frame of one connection: bytes in, one frame out.
// It asks only for what the current frame still lacks, so it never holds a byte
// that belongs after the frame. The body buffer grows with the bytes that have
// arrived, not with the announced length, so a peer that announces a large frame
// and sends nothing costs no memory.
//
// Memory a peer can pin with a frame it never finishes is bounded three ways:
// - an announced length above MAX_BODY_LEN, the largest body any message of
//   the catalogue decodes from, is refused at the prefix like one above
//   MAX_FRAME_LEN: such a frame could only end in a decode failure;
// - all readers that share a FrameBudget together hold at most its limit in
//   body buffers, and a reader with a member is held to its source's fair
//   share (frame_budget.hpp); a reader the budget refuses stops
//   (over_budget()) and gives its buffer back, and its connection is to be
//   closed;
// - a body above MAPPED_BODY_THRESHOLD lives in pages of its own, which go back
//   to the system the moment the frame is done, instead of in the allocator's
//   heap, where freed blocks of many connections stay resident.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/frame_budget.hpp"
#include "proto/packet.hpp"

namespace zantvelk {

inline constexpr std::uint32_t MAX_FRAME_LEN = 16 * 1024 * 1024;

// Bodies larger than this are kept in their own memory mapping.
inline constexpr std::size_t MAPPED_BODY_THRESHOLD = 16 * 1024;

class FrameReader {
 public:
  enum class State : std::uint8_t { Prefix, Body, TooLarge, OverBudget, Complete };

  // `budget` and `member`, when given, must outlive the reader. A reader
  // without a member counts only against the budget's total.
  explicit FrameReader(FrameBudget* budget = nullptr, FrameBudget::Member* member = nullptr)
      : budget_(budget), member_(member) {}
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The writable span the next read should fill: the rest of the prefix, or the
  // next part of the body (a chunk that grows with what has arrived). Empty once
  // the frame is done(), including when growing the body would pass the budget.
  std::span<std::uint8_t> missing();

  // Records that `n` bytes were written into the span `missing()` returned.
  void advance(std::size_t n);

  State state() const { return state_; }
  bool complete() const { return state_ == State::Complete; }
  bool too_large() const { return state_ == State::TooLarge; }
  bool over_budget() const { return state_ == State::OverBudget; }
  // Nothing more is to be read for this frame: complete, refused at its prefix,
  // or stopped by the budget.
  bool done() const { return complete() || too_large() || over_budget(); }
  // Some bytes of a frame have arrived and the frame is not done.
  bool holds_bytes() const { return state_ == State::Body || (state_ == State::Prefix && prefix_have_ > 0); }

  // The announced body length; valid once the prefix is complete.
  std::uint32_t announced() const { return announced_; }

  // The complete body; valid while complete().
  std::span<const std::uint8_t> body() const { return {body_, body_have_}; }

  // Back to an empty prefix; releases the body buffer. A reader stopped by the
  // budget stays stopped: its stream no longer stands at a frame boundary.
  void reset();

 private:
  // Grows the body buffer to `capacity`; false, with the reason in `why`, when it cannot.
  bool grow(std::size_t capacity, FrameBudget::Stop& why);
  void release();

  // Every session's frame holds a reader, a registered Velk's for as long as
  // it is online: the fields are packed (a body is below 4 GiB).
  FrameBudget* budget_;
  FrameBudget::Member* member_;
  std::uint8_t* body_ = nullptr;     // capacity_ bytes; grows with what arrives
  std::uint32_t capacity_ = 0;
  std::uint32_t body_have_ = 0;      // body bytes received
  std::uint32_t announced_ = 0;
  FrameBudget::FrameId budget_frame_ = 0;  // the budget's record of this body; 0: a first chunk or none
  std::array<std::uint8_t, 4> prefix_{};
  std::uint8_t prefix_have_ = 0;
  bool mapped_ = false;              // body_ is a memory mapping of its own
  State state_ = State::Prefix;
};

}  // namespace zantvelk
