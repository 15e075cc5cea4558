#pragma once
// The outgoing queue of one registered session: many senders, one receiver,
// room for 32 messages.
//
// - A send into a full queue waits for room; a send into a queue whose receiver
//   is gone fails at once (the queue is closed), also for senders already waiting.
// - Closedness can be asked through any sending handle.
// - When the last sending handle is gone, the receiver still takes every message
//   queued before that, and only then learns that nothing more will come.

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "proto/packet.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 32;

namespace detail {

using OutboundChannel = asio::experimental::concurrent_channel<void(error_code, Packet)>;

struct OutboundCore {
  OutboundCore(const asio::any_io_executor& ex, std::size_t capacity) : channel(ex, capacity) {}
  OutboundChannel channel;
  std::atomic<bool> senders_gone{false};
};

// Owned through shared_ptr by every copy of a sending handle; its end is the end of
// the last one.
struct SenderLife {
  explicit SenderLife(std::shared_ptr<OutboundCore> c) : core(std::move(c)) {}
  ~SenderLife();
  SenderLife(const SenderLife&) = delete;
  SenderLife& operator=(const SenderLife&) = delete;
  std::shared_ptr<OutboundCore> core;
};

}  // namespace detail

// A copyable sending handle.
class OutboundSender {
 public:
  OutboundSender() = default;

  bool is_closed() const;

  // Waits for room; false when the queue is (or becomes) closed. The message is
  // dropped in that case.
  asio::awaitable<bool> send(Packet packet) const;

  bool valid() const { return life_ != nullptr; }

 private:
  friend class OutboundReceiver;
  explicit OutboundSender(std::shared_ptr<detail::SenderLife> life) : life_(std::move(life)) {}
  std::shared_ptr<detail::SenderLife> life_;
};

// The receiving side, kept by the registered session. Dropping it closes the queue.
class OutboundReceiver {
 public:
  explicit OutboundReceiver(const asio::any_io_executor& ex,
                            std::size_t capacity = OUTBOUND_QUEUE_CAPACITY);
  ~OutboundReceiver();
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;

  // The first sending handle; copy it for more. Call once.
  OutboundSender make_sender();

  // A message already queued, if any.
  std::optional<Packet> try_receive();

  // True once every sending handle is gone and nothing is left queued.
  bool finished();

  // The channel itself, for waiting on it together with other events. A receive
  // that completes with `no_more_messages()` means every sending handle is gone.
  detail::OutboundChannel& channel() { return core_->channel; }

  static error_code no_more_messages();

 private:
  std::shared_ptr<detail::OutboundCore> core_;
};

}  // namespace zantvelk
