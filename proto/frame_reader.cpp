#include "proto/frame_reader.hpp"

#include <algorithm>

namespace zantvelk {

namespace {
// First body chunk; later chunks double with what has arrived, so memory follows
// the bytes received while copies stay amortised.
constexpr std::size_t FIRST_CHUNK = 4096;
}  // namespace

std::span<std::uint8_t> FrameReader::missing() {
  switch (state_) {
    case State::Prefix:
      return {prefix_.data() + prefix_have_, prefix_.size() - prefix_have_};
    case State::Body: {
      if (body_.size() == body_have_) {
        std::size_t need = announced_ - body_have_;
        body_.resize(body_have_ + std::min(need, std::max(FIRST_CHUNK, body_have_)));
      }
      return {body_.data() + body_have_, body_.size() - body_have_};
    }
    default:
      return {};
  }
}

void FrameReader::advance(std::size_t n) {
  if (n == 0) return;
  if (state_ == State::Prefix) {
    prefix_have_ = static_cast<std::uint8_t>(prefix_have_ + n);
    if (prefix_have_ < 4) return;
    announced_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                 (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
    if (announced_ > MAX_FRAME_LEN) {
      state_ = State::TooLarge;
    } else if (announced_ == 0) {
      state_ = State::Complete;
    } else {
      state_ = State::Body;
    }
    return;
  }
  if (state_ == State::Body) {
    body_have_ += n;
    if (body_have_ == announced_) state_ = State::Complete;
  }
}

void FrameReader::reset() {
  state_ = State::Prefix;
  prefix_have_ = 0;
  announced_ = 0;
  body_have_ = 0;
  std::vector<std::uint8_t>().swap(body_);
}

}  // namespace zantvelk
