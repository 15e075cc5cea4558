#include "proto/frame_reader.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace zantvelk {

namespace {
// The first body chunk (FIRST_BODY_CHUNK); later chunks double with what has
// arrived, so memory follows the bytes received while copies stay amortised.
constexpr std::size_t FIRST_CHUNK = FIRST_BODY_CHUNK;

// The catalogue's bound is the tighter one; MAX_FRAME_LEN stays the outer limit.
static_assert(MAX_BODY_LEN <= MAX_FRAME_LEN);

std::uint8_t* map_pages(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
}
}  // namespace

FrameReader::~FrameReader() { release(); }

std::span<std::uint8_t> FrameReader::missing() {
  switch (state_) {
    case State::Prefix:
      return {prefix_.data() + prefix_have_, prefix_.size() - prefix_have_};
    case State::Body: {
      if (capacity_ == body_have_) {
        const std::size_t need = announced_ - body_have_;
        std::size_t step = std::min(need, std::max(FIRST_CHUNK, std::size_t{body_have_}));
        // A remainder smaller than a chunk comes along now: growing again for
        // it would cost a whole copy of the body (and, for a mapped body, a
        // mapping) for a few bytes; the largest body would otherwise take one
        // more 128 KiB step for its last 19 bytes.
        if (need - step < FIRST_CHUNK) step = need;
        FrameBudget::Stop why;
        if (!grow(body_have_ + step, why)) [[unlikely]] {
          // Over the budget (or out of memory): this frame can never complete.
          release();
          body_have_ = 0;
          state_ = State::OverBudget;
          if (member_) member_->stopped(*budget_, why);
          return {};
        }
      }
      return {body_ + body_have_, capacity_ - body_have_};
    }
    default:
      return {};
  }
}

bool FrameReader::grow(std::size_t capacity, FrameBudget::Stop& why) {
  const std::size_t more = capacity - capacity_;
  why = FrameBudget::Stop::full;
  if (budget_) {
    if (capacity <= FIRST_CHUNK) {
      // The first chunk: all an ordinary message needs, and never attributed.
      if (!(member_ ? budget_->take_first(more) : budget_->take(more))) return false;
    } else if (!member_) {
      if (!budget_->take(more)) return false;
    } else {
      switch (budget_->take_for(*member_, member_->source(), budget_frame_, capacity_, more)) {
        case FrameBudget::Take::ok: break;
        case FrameBudget::Take::share: why = FrameBudget::Stop::share; return false;
        case FrameBudget::Take::pressure: why = FrameBudget::Stop::pressure; return false;
        case FrameBudget::Take::full: return false;
      }
    }
  }
  std::uint8_t* grown = nullptr;
  if (capacity <= MAPPED_BODY_THRESHOLD) {
    grown = static_cast<std::uint8_t*>(std::realloc(body_, capacity));
  } else {
    // A fresh mapping and a copy, not mremap: the copies of a body's growth add
    // up to less than the body, and a plain mapping is one that every tool
    // (ThreadSanitizer among them) follows.
    grown = map_pages(capacity);
    if (grown) {
      if (body_have_ > 0) std::memcpy(grown, body_, body_have_);
      if (mapped_) {
        ::munmap(body_, capacity_);
      } else {
        std::free(body_);
      }
      mapped_ = true;
    }
  }
  if (!grown) {
    // Taken but never held. An attributed frame's record counts it, and gives
    // it back with the rest at release().
    if (budget_ && !budget_frame_) budget_->give_back(more);
    return false;
  }
  body_ = grown;
  capacity_ = static_cast<std::uint32_t>(capacity);  // at most the announced length
  return true;
}

void FrameReader::release() {
  if (budget_frame_) {
    budget_->give_back_frame(budget_frame_, capacity_);
    budget_frame_ = 0;
  } else if (budget_ && body_) {
    budget_->give_back(capacity_);
  }
  if (!body_) return;
  if (mapped_) {
    ::munmap(body_, capacity_);
  } else {
    std::free(body_);
  }
  body_ = nullptr;
  capacity_ = 0;
  mapped_ = false;
}

void FrameReader::advance(std::size_t n) {
  if (n == 0) return;
  if (state_ == State::Prefix) {
    prefix_have_ = static_cast<std::uint8_t>(prefix_have_ + n);
    if (prefix_have_ < 4) return;
    announced_ = (std::uint32_t{prefix_[0]} << 24) | (std::uint32_t{prefix_[1]} << 16) |
                 (std::uint32_t{prefix_[2]} << 8) | std::uint32_t{prefix_[3]};
    if (announced_ > MAX_BODY_LEN) {
      state_ = State::TooLarge;
    } else if (announced_ == 0) {
      state_ = State::Complete;
    } else {
      state_ = State::Body;
    }
    return;
  }
  if (state_ == State::Body) {
    body_have_ += static_cast<std::uint32_t>(n);  // at most what missing() offered
    if (body_have_ == announced_) state_ = State::Complete;
  }
}

void FrameReader::reset() {
  release();
  if (state_ == State::OverBudget) return;
  state_ = State::Prefix;
  prefix_have_ = 0;
  announced_ = 0;
  body_have_ = 0;
}

}  // namespace zantvelk
