#pragma once
// A single-use channel carrying one value from one sender to one receiver.
// The receiver waits with a deadline and tells three outcomes apart: a value
// arrived, the sender was dropped without sending, or its own deadline passed.
// A value sent after the receiver is gone is refused and destroyed by the sender.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/state/strand_signal.hpp"

namespace zantvelk {

namespace detail {

template <class T>
struct HandOverCore {
  explicit HandOverCore(const boost::asio::any_io_executor& strand)
      : signal(std::make_shared<StrandSignal>(strand)) {}
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;    // sent, or dropped without sending
  bool receiver_gone = false;
  std::shared_ptr<StrandSignal> signal;
};

}  // namespace detail

template <class T>
class HandOverSender {
 public:
  HandOverSender() = default;
  explicit HandOverSender(std::shared_ptr<detail::HandOverCore<T>> core) : core_(std::move(core)) {}
  HandOverSender(HandOverSender&&) noexcept = default;
  HandOverSender& operator=(HandOverSender&& other) noexcept {
    if (this != &other) {
      drop();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~HandOverSender() { drop(); }

  // Hands the value over. False when the receiver is gone; the value is then
  // destroyed here.
  bool send(T value) {
    auto core = std::move(core_);
    if (!core) return false;
    {
      std::lock_guard lock(core->mutex);
      core->sender_done = true;
      if (core->receiver_gone) return false;  // `value` dies after the unlock
      core->value.emplace(std::move(value));
    }
    core->signal->notify();
    return true;
  }

 private:
  void drop() {
    auto core = std::move(core_);
    if (!core) return;
    {
      std::lock_guard lock(core->mutex);
      core->sender_done = true;
    }
    core->signal->notify();
  }
  std::shared_ptr<detail::HandOverCore<T>> core_;
};

struct HandOverDropped {};
struct HandOverTimedOut {};

template <class T>
class HandOverReceiver {
 public:
  // `strand` is the receiving session's strand; receive() runs only there.
  explicit HandOverReceiver(const boost::asio::any_io_executor& strand)
      : core_(std::make_shared<detail::HandOverCore<T>>(strand)) {}
  ~HandOverReceiver() {
    std::optional<T> late;  // destroyed after the unlock
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    late = std::move(core_->value);
  }
  HandOverReceiver(const HandOverReceiver&) = delete;
  HandOverReceiver& operator=(const HandOverReceiver&) = delete;

  // Call once.
  HandOverSender<T> make_sender() { return HandOverSender<T>(core_); }

  using Outcome = std::variant<T, HandOverDropped, HandOverTimedOut>;

  // Waits until `deadline` on the runtime clock. A value that is there when the
  // deadline passes wins.
  boost::asio::awaitable<Outcome> receive(RuntimeClock::time_point deadline) {
    auto& timer = core_->signal->timer();
    for (;;) {
      {
        std::lock_guard lock(core_->mutex);
        if (core_->value) {
          Outcome out(std::in_place_index<0>, std::move(*core_->value));
          core_->value.reset();
          co_return out;
        }
        if (core_->sender_done) co_return HandOverDropped{};
      }
      if (RuntimeClock::now() >= deadline) co_return HandOverTimedOut{};
      timer.expires_at(deadline);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  std::shared_ptr<detail::HandOverCore<T>> core_;
};

}  // namespace zantvelk
