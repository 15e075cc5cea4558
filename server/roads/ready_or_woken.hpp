#pragma once
// The one wait of the registered loop: for the first of the Velk's stream
// becoming ready (the way its last attempt asked), a wake-up from a sender of
// its queue, or the deadline.
//
// One suspension, on the queue's timer, serves all three: the timer expires at
// the deadline, a sender's wake-up cancels its wait, and so does the stream's
// readiness, a plain completion on the socket. No read is kept in flight: a
// readiness wait holds no buffer and no composed operation, only a small
// reactor record, and this operation keeps its state in the caller's frame and
// in the timer's own wait, which keeps the memory of an idle Velk small.
//
// A cancellation of the caller (its task group ending it) ends the wait like a
// wake-up. The operation hands neither of its two waits the caller's
// cancellation slot: it takes the slot itself, with one small handler, where
// passing it on would cost an idle Velk the cancellation state of a composed
// operation and the timer's own handler.

#include <chrono>
#include <cstddef>
#include <new>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>

#include "server/net/client_stream.hpp"
#include "server/net/runtime_clock.hpp"

namespace zantvelk {

// Allocates what an operation of the wait needs, exactly: Asio's own
// per-thread recycling hands an operation any cached block large enough,
// often one left by a larger operation, and an idle Velk would hold that
// block, not its operation's size, for as long as it waits.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { ::operator delete(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

class ReadyOrWoken {
 public:
  using Clock = RuntimeClock;

  // `timer`: the queue's ready timer, whose wait a sender's wake-up cancels.
  explicit ReadyOrWoken(WorkerTimer& timer) : timer_(timer) {}
  ReadyOrWoken(const ReadyOrWoken&) = delete;
  ReadyOrWoken& operator=(const ReadyOrWoken&) = delete;

  // Completes with true when the stream is ready, false on a wake-up, at the
  // deadline (the caller tells those apart by the clock) or when cancelled. It
  // ends only once the readiness wait has ended too, since that one refers to
  // this object: at most one wait at a time, on the stream's and the timer's
  // executor.
  template <class Token>
  auto async_wait(ClientStream& stream, IoAttempt::Wait how, Clock::time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [this](auto handler, ClientStream* s, IoAttempt::Wait w, Clock::time_point d) {
          start(std::move(handler), s, w, d);
        },
        token, &stream, how, deadline);
  }

 private:
  // Sits in the caller's cancellation slot while the wait is pending.
  struct OnCancel {
    ReadyOrWoken* self;
    void operator()(boost::asio::cancellation_type type) {
      if (type != boost::asio::cancellation_type::none) self->timer_.cancel();
    }
  };

  // The timer's handler: the first completion (deadline, wake-up, readiness or
  // cancellation) ends the readiness wait if it is still pending and waits for
  // it; the last one completes the operation.
  template <class Handler>
  struct Waiter {
    ReadyOrWoken* self;
    ClientStream* stream;
    Handler handler;

    // The timer's own worker, not the handler's type-erased executor: the
    // waiting coroutine runs on that same worker (a connection lives on one),
    // and an executor of the worker's own type spares the timer's wait a
    // tracked copy of the type-erased one (48 bytes) for as long as it waits.
    using executor_type = WorkerTimer::executor_type;
    executor_type get_executor() const noexcept { return self->timer_.get_executor(); }
    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }

    void operator()(boost::system::error_code) {
      if (self->pending_) {
        stream->cancel();
        self->timer_.expires_at(Clock::time_point::max());
        self->timer_.async_wait(std::move(*this));
        return;
      }
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      const bool ready = self->ready_;
      std::move(handler)(ready);
    }
  };

  // The readiness wait's handler.
  struct OnReady {
    ReadyOrWoken* wait;
    using allocator_type = ExactAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }
    void operator()(boost::system::error_code ec) {
      wait->pending_ = false;
      wait->ready_ = !ec;
      wait->timer_.cancel();
    }
  };

  template <class Handler>
  void start(Handler handler, ClientStream* stream, IoAttempt::Wait how, Clock::time_point deadline) {
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<OnCancel>(OnCancel{this});
    timer_.expires_at(deadline);
    pending_ = true;
    ready_ = false;
    stream->async_wait_ready(how, OnReady{this});
    timer_.async_wait(Waiter<Handler>{this, stream, std::move(handler)});
  }

  WorkerTimer& timer_;
  bool pending_ = false;
  bool ready_ = false;
};

}  // namespace zantvelk
