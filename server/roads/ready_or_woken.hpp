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

#include <chrono>

#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/net/client_stream.hpp"

namespace zantvelk {

class ReadyOrWoken {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  // `timer`: the queue's ready timer, whose wait a sender's wake-up cancels.
  explicit ReadyOrWoken(boost::asio::steady_timer& timer) : timer_(timer) {}
  ReadyOrWoken(const ReadyOrWoken&) = delete;
  ReadyOrWoken& operator=(const ReadyOrWoken&) = delete;

  // Completes with true when the stream is ready, false on a wake-up or at the
  // deadline (the caller tells those apart by the clock). It ends only once the
  // readiness wait has ended too, since that one refers to this object: at most
  // one wait at a time, on the stream's and the timer's executor.
  template <class Token>
  auto async_wait(ClientStream& stream, IoAttempt::Wait how, Clock::time_point deadline, Token&& token) {
    return boost::asio::async_compose<Token, void(bool)>(Op{this, &stream, how, deadline}, token);
  }

 private:
  struct Op {
    ReadyOrWoken* self;
    ClientStream* stream;
    IoAttempt::Wait how;
    Clock::time_point deadline;
    bool started = false;

    template <class Self>
    void operator()(Self& op, boost::system::error_code = {}) {
      if (!started) {
        started = true;
        self->timer_.expires_at(deadline);
        self->pending_ = true;
        self->ready_ = false;
        ReadyOrWoken* wait = self;
        stream->async_wait_ready(how, [wait](boost::system::error_code ec) {
          wait->pending_ = false;
          wait->ready_ = !ec;
          wait->timer_.cancel();
        });
        self->timer_.async_wait(std::move(op));
        return;
      }
      if (self->pending_) {
        // The deadline or a wake-up came first: the readiness wait is ended,
        // and its completion (which cancels the timer) awaited, before the
        // loop goes on. A wake-up meanwhile just waits again.
        stream->cancel();
        self->timer_.expires_at(Clock::time_point::max());
        self->timer_.async_wait(std::move(op));
        return;
      }
      op.complete(self->ready_);
    }
  };

  boost::asio::steady_timer& timer_;
  bool pending_ = false;
  bool ready_ = false;
};

}  // namespace zantvelk
