#pragma once
// The outgoing queue of one registered session: many senders, one receiver,
// room for 32 messages.
//
// - A send into a full queue waits for room; a send into a queue whose receiver
//   is gone fails at once (the queue is closed), also for senders already waiting.
// - Closedness can be asked through any sending handle.
// - When the last sending handle is gone, the receiver still takes every message
//   queued before that, and only then learns that nothing more will come.
//
// Waiters (the receiver, and senders waiting for room) each wait on a signal of
// their own strand; nothing here holds the lock across a wait.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "proto/packet.hpp"
#include "server/state/strand_signal.hpp"

namespace zantvelk {

namespace asio = boost::asio;

inline constexpr std::size_t OUTBOUND_QUEUE_CAPACITY = 32;

namespace detail {

struct OutboundCore {
  OutboundCore(const asio::io_context::executor_type& strand, std::size_t cap)
      : capacity(cap), ready(strand) {
    ready.expires_at(RuntimeTimer::time_point::max());
  }
  std::mutex mutex;
  const std::size_t capacity;
  // Allocated only while messages wait; behind a pointer, so that the queue of
  // an idle Velk, the most common kind, does not carry an empty deque's 80 bytes.
  std::unique_ptr<std::deque<Packet>> items;
  std::vector<std::shared_ptr<StrandSignal>> waiting_senders;
  bool closed = false;
  bool senders_gone = false;
  bool ended = false;  // the server ends the session (see OutboundSender::end_session)
  // The receiver's wake-up: only ever waited on, re-armed and cancelled on the
  // receiver's strand (see wake_receiver). On the runtime clock: the receiver
  // bounds its wait with a deadline a test may move to. On the worker's own
  // executor type: an idle Velk holds this timer and a wait on it for days.
  WorkerTimer ready;

  // From any thread: cancels the receiver's wait on its own strand.
  static void wake_receiver(const std::shared_ptr<OutboundCore>& core);

  void wake_senders_locked(std::vector<std::shared_ptr<StrandSignal>>& out, bool all);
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

  // Sends waiting for room now.
  std::size_t waiting() const;

  // Waits for room; false when the queue is (or becomes) closed, and the message
  // is dropped then.
  asio::awaitable<bool> send(Packet&& packet) const;

  // Asks the receiving session to end (its ID is held elsewhere now); it
  // learns so at its next look at the queue.
  void end_session() const;

 private:
  friend class OutboundReceiver;
  explicit OutboundSender(std::shared_ptr<detail::SenderLife> life) : life_(std::move(life)) {}
  std::shared_ptr<detail::SenderLife> life_;
};

// The receiving side, kept by the registered session. Dropping it closes the queue.
class OutboundReceiver {
 public:
  // `strand` is the receiving session's worker.
  explicit OutboundReceiver(const asio::io_context::executor_type& strand,
                            std::size_t capacity = OUTBOUND_QUEUE_CAPACITY);
  ~OutboundReceiver();
  OutboundReceiver(const OutboundReceiver&) = delete;
  OutboundReceiver& operator=(const OutboundReceiver&) = delete;

  // The first sending handle; copy it for more. Call once.
  OutboundSender make_sender();

  // The oldest queued message, if any.
  std::optional<Packet> try_receive();

  // True when a message is waiting; try_receive would take it.
  bool has_queued();

  // True once every sending handle is gone and nothing is left queued.
  bool finished();

  // True once a sender asked the session to end.
  bool ended();

  // A timer whose wait is cancelled when a message may have arrived or the last
  // sender went; the receiver may set its expiry to bound the wait. Wait on it
  // only on the receiver's strand, right after try_receive found nothing, with no
  // suspension in between.
  WorkerTimer& ready_timer() { return core_->ready; }

 private:
  std::shared_ptr<detail::OutboundCore> core_;
};

}  // namespace zantvelk
