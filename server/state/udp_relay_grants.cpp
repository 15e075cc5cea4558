#include "server/state/udp_relay_grants.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {

namespace asio = boost::asio;

namespace {

MonoClock::duration age_of(MonoClock::time_point since, MonoClock::time_point now) {
  return now > since ? now - since : MonoClock::duration::zero();
}

asio::awaitable<void> expire_grants(UdpRelayGrantsHandle grants, MonoClock::duration period) {
  RuntimeTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // cancelled: the group ends this task
    grants->purge_expired(MonoClock::now());
  }
}

}  // namespace

void UdpRelayGrants::grant(const SessionToken& token, MonoClock::time_point now) {
  std::lock_guard lock(mutex_);
  issued_at_[token] = now;
  // Brokerings on several threads read the clock just before they lock, so a
  // grant may come a little after a later one: it goes in behind the few
  // records it is older than, and the order stays by time.
  auto at = order_.end();
  while (at != order_.begin() && std::prev(at)->at > now) --at;
  order_.insert(at, Issued{token, now});
}

std::optional<MonoClock::time_point> UdpRelayGrants::issued_at(const SessionToken& token) {
  std::lock_guard lock(mutex_);
  const auto it = issued_at_.find(token);
  if (it == issued_at_.end()) return std::nullopt;
  return it->second;
}

std::size_t UdpRelayGrants::purge_expired(MonoClock::time_point now) {
  std::size_t removed = 0;
  std::lock_guard lock(mutex_);
  while (!order_.empty() && age_of(order_.front().at, now) >= UDP_GRANT_LIFETIME) {
    const auto it = issued_at_.find(order_.front().token);
    // A renewed grant keeps its newer record; only its stale one goes here.
    if (it != issued_at_.end() && age_of(it->second, now) >= UDP_GRANT_LIFETIME) {
      issued_at_.erase(it);
      ++removed;
    }
    order_.pop_front();
  }
  // After a flood, give the table's memory back rather than keep its peak.
  if (removed > 0 && issued_at_.bucket_count() > 4096 && issued_at_.size() < issued_at_.bucket_count() / 16) {
    issued_at_.rehash(0);
  }
  return removed;
}

std::size_t UdpRelayGrants::size() {
  std::lock_guard lock(mutex_);
  return issued_at_.size();
}

void start_grant_expiry(TaskGroup& tasks, UdpRelayGrantsHandle grants, MonoClock::duration period) {
  tasks.spawn(expire_grants(std::move(grants), period));
}

}  // namespace zantvelk
