/*
 * Passes messages from senders to one receiver through a bounded deque in a core guarded by one
 * mutex. A send pushes under the lock, then posts a wake-up to the receiver. On a full queue it
 * registers a signal and waits until try_receive frees a slot or the receiver's destructor closes
 * the queue. A woken sender holds no reservation; it takes the lock and looks again.
 */
#include "server/state/outbound_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {

namespace detail {

// The caller holds the mutex, and notifies what lands in `out` after releasing it.
void OutboundCore::wake_senders_locked(std::vector<std::shared_ptr<StrandSignal>>& out, bool all) {
  if (waiting_senders.empty()) return;
  if (all) {
    // `out` must come in empty, or its old entries would become waiters.
    out.swap(waiting_senders);
  } else {
    out.push_back(std::move(waiting_senders.front()));
    waiting_senders.erase(waiting_senders.begin());
  }
}

void OutboundCore::wake_receiver(const std::shared_ptr<OutboundCore>& core) {
  // The handler's copy of `core` keeps the timer alive until the cancel has run.
  asio::post(core->ready.get_executor(), [core] { core->ready.cancel(); });
}

SenderLife::~SenderLife() {
  {
    std::lock_guard lock(core->mutex);
    core->senders_gone = true;
  }
  OutboundCore::wake_receiver(core);
}

}  // namespace detail

bool OutboundSender::is_closed() const {
  if (!life_) return true;
  std::lock_guard lock(life_->core->mutex);
  return life_->core->closed;
}

std::size_t OutboundSender::waiting() const {
  if (!life_) return 0;
  std::lock_guard lock(life_->core->mutex);
  return life_->core->waiting_senders.size();
}

// `packet` is a reference held across the waits, so the caller's object must outlive the await. It
// is moved from only once there is room.
asio::awaitable<bool> OutboundSender::send(Packet&& packet) const {
  if (!life_) co_return false;
  const auto& shared_core = life_->core;
  auto& core = *shared_core;
  std::shared_ptr<StrandSignal> room;  // made only if this send has to wait
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (core.closed) co_return false;
      if (!core.items || core.items->size() < core.capacity) {
        if (!core.items) core.items = std::make_unique<std::deque<Packet>>();
        core.items->push_back(std::move(packet));
        break;
      }
      if (!room) room = std::make_shared<StrandSignal>(co_await asio::this_coro::executor);
      core.waiting_senders.push_back(room);
    }
    // Our wake-up is registered before the lock went, so a receiver that frees
    // room after this point finds us.
    room->timer().expires_at(RuntimeTimer::time_point::max());
    // No expiry ends this wait, only a notify. If another send took the slot first, the loop
    // registers again at the back.
    co_await room->timer().async_wait(asio::as_tuple(asio::use_awaitable));
  }
  detail::OutboundCore::wake_receiver(shared_core);
  co_return true;
}

OutboundReceiver::OutboundReceiver(const asio::io_context::executor_type& strand, std::size_t capacity)
    : core_(std::make_shared<detail::OutboundCore>(strand, capacity)) {}

OutboundReceiver::~OutboundReceiver() {
  std::vector<std::shared_ptr<StrandSignal>> wake;
  std::unique_ptr<std::deque<Packet>> dropped;  // queued messages go with the queue
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    // Moved out so that the packets are destroyed after the unlock.
    dropped = std::move(core_->items);
    core_->items.reset();
    core_->wake_senders_locked(wake, true);
  }
  for (auto& s : wake) s->notify();  // waiting senders fail at once
}

OutboundSender OutboundReceiver::make_sender() {
  return OutboundSender(std::make_shared<detail::SenderLife>(core_));
}

std::optional<Packet> OutboundReceiver::try_receive() {
  std::optional<Packet> out;
  std::vector<std::shared_ptr<StrandSignal>> wake;
  {
    std::lock_guard lock(core_->mutex);
    if (!core_->items || core_->items->empty()) return out;
    out.emplace(std::move(core_->items->front()));
    core_->items->pop_front();
    if (core_->items->empty()) core_->items.reset();  // an idle queue holds no memory
    // One message taken frees one slot, so one sender is woken: at 32 queued, 31 remain and the
    // longest waiter may try.
    core_->wake_senders_locked(wake, false);
  }
  for (auto& s : wake) s->notify();
  return out;
}

bool OutboundReceiver::has_queued() {
  std::lock_guard lock(core_->mutex);
  return core_->items && !core_->items->empty();
}

bool OutboundReceiver::ended() {
  std::lock_guard lock(core_->mutex);
  return core_->ended;
}

void OutboundSender::end_session() const {
  if (!life_) return;
  const auto& core = life_->core;
  {
    std::lock_guard lock(core->mutex);
    // Queued messages stay and sends still succeed; only the flag changes.
    core->ended = true;
  }
  detail::OutboundCore::wake_receiver(core);
}

bool OutboundReceiver::finished() {
  std::lock_guard lock(core_->mutex);
  return core_->senders_gone && (!core_->items || core_->items->empty());
}

}  // namespace zantvelk
