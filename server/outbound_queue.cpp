#include "server/outbound_queue.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/errc.hpp>

namespace zantvelk {

namespace detail {

SenderLife::~SenderLife() {
  // Order matters: the flag first, then the wake-up. A receiver that drains the
  // queue checks the flag before it waits, so it cannot miss both.
  core->senders_gone.store(true, std::memory_order_release);
  core->channel.try_send(OutboundReceiver::no_more_messages(), Packet{msg::KeepAlive{}});
}

}  // namespace detail

error_code OutboundReceiver::no_more_messages() {
  return make_error_code(boost::system::errc::broken_pipe);
}

bool OutboundSender::is_closed() const {
  return !life_ || !life_->core->channel.is_open();
}

asio::awaitable<bool> OutboundSender::send(Packet packet) const {
  if (!life_) co_return false;
  auto [ec] = co_await life_->core->channel.async_send(error_code{}, std::move(packet),
                                                       asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

OutboundReceiver::OutboundReceiver(const asio::any_io_executor& ex, std::size_t capacity)
    : core_(std::make_shared<detail::OutboundCore>(ex, capacity)) {}

OutboundReceiver::~OutboundReceiver() {
  // Fails waiting and later sends at once; queued messages go with the queue.
  core_->channel.close();
}

OutboundSender OutboundReceiver::make_sender() {
  return OutboundSender(std::make_shared<detail::SenderLife>(core_));
}

std::optional<Packet> OutboundReceiver::try_receive() {
  std::optional<Packet> out;
  bool got = false;
  error_code err;
  core_->channel.try_receive([&](error_code ec, Packet p) {
    got = true;
    err = ec;
    if (!ec) out = std::move(p);
  });
  (void)got;
  return out;
}

bool OutboundReceiver::finished() {
  return core_->senders_gone.load(std::memory_order_acquire) && !core_->channel.ready();
}

}  // namespace zantvelk
