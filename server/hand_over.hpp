#pragma once
// A single-use channel carrying one value from one sender to one receiver.
// The receiver waits with a deadline and tells three outcomes apart: a value
// arrived, the sender was dropped without sending, or its own deadline passed.
// A value sent after the receiver is gone is destroyed with the channel.

#include <chrono>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {
template <class T>
using HandOverChannel = asio::experimental::concurrent_channel<void(error_code, std::optional<T>)>;
}

template <class T>
class HandOverSender {
 public:
  HandOverSender() = default;
  explicit HandOverSender(std::shared_ptr<detail::HandOverChannel<T>> ch) : ch_(std::move(ch)) {}
  HandOverSender(HandOverSender&&) noexcept = default;
  HandOverSender& operator=(HandOverSender&& other) noexcept {
    if (this != &other) {
      drop();
      ch_ = std::move(other.ch_);
    }
    return *this;
  }
  ~HandOverSender() { drop(); }

  // Hands the value over. False when the receiver is gone; the value is then
  // destroyed here.
  bool send(T value) {
    auto ch = std::move(ch_);
    if (!ch) return false;
    return ch->try_send(error_code{}, std::optional<T>(std::move(value)));
  }

 private:
  void drop() {
    if (auto ch = std::move(ch_)) {
      ch->try_send(make_error_code(boost::system::errc::broken_pipe), std::optional<T>{});
    }
  }
  std::shared_ptr<detail::HandOverChannel<T>> ch_;
};

struct HandOverDropped {};
struct HandOverTimedOut {};

template <class T>
class HandOverReceiver {
 public:
  explicit HandOverReceiver(const asio::any_io_executor& ex)
      : ch_(std::make_shared<detail::HandOverChannel<T>>(ex, 1)) {}
  ~HandOverReceiver() { ch_->close(); }
  HandOverReceiver(const HandOverReceiver&) = delete;
  HandOverReceiver& operator=(const HandOverReceiver&) = delete;

  HandOverSender<T> make_sender() { return HandOverSender<T>(ch_); }

  using Outcome = std::variant<T, HandOverDropped, HandOverTimedOut>;

  // Waits until `deadline`. A value that arrives together with the deadline wins.
  asio::awaitable<Outcome> receive(asio::steady_timer::time_point deadline) {
    asio::steady_timer timer(ch_->get_executor(), deadline);
    auto [order, ec, value, timer_ec] =
        co_await asio::experimental::make_parallel_group(ch_->async_receive(asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!ec && value) co_return Outcome(std::in_place_index<0>, std::move(*value));
    if (order[0] == 1) co_return HandOverTimedOut{};
    co_return HandOverDropped{};
  }

 private:
  std::shared_ptr<detail::HandOverChannel<T>> ch_;
};

}  // namespace zantvelk
