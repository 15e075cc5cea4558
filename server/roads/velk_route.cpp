#include "server/roads/velk_route.hpp"

namespace zantvelk {

boost::asio::awaitable<bool> VelkRoute::send(Packet&& packet) const {
  if (local_) co_return co_await local_->send(std::move(packet));
  const Packet message = std::move(packet);
  co_return co_await remote_->send(message);
}

boost::asio::awaitable<void> VelkRoute::send_without_answer(Packet&& packet) const {
  if (local_) {
    co_await local_->send(std::move(packet));
    co_return;
  }
  const Packet message = std::move(packet);
  remote_->post(message);
}

}  // namespace zantvelk
