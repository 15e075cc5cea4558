#include "server/state/udp_relay_grants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace zantvelk {
namespace {

SessionToken token_n(std::uint32_t n) {
  SessionToken t{};
  std::memcpy(t.data(), &n, sizeof n);
  return t;
}

const MonoClock::time_point T0 = MonoClock::time_point{} + 1000h;

TEST(UdpRelayGrants, PurgeRemovesWhatIs180SecondsOldAndStopsThere) {
  UdpRelayGrants grants;
  for (std::uint32_t i = 0; i < 10; ++i) grants.grant(token_n(i), T0 + std::chrono::seconds(i));
  EXPECT_EQ(grants.purge_expired(T0 + 179s), 0u);
  EXPECT_EQ(grants.purge_expired(T0 + 180s), 1u);  // 180 s old: gone
  EXPECT_FALSE(grants.issued_at(token_n(0)));
  EXPECT_TRUE(grants.issued_at(token_n(1)));
  EXPECT_EQ(grants.purge_expired(T0 + 184s), 4u);
  EXPECT_EQ(grants.size(), 5u);
  EXPECT_EQ(grants.purge_expired(T0 + 1h), 5u);
  EXPECT_EQ(grants.size(), 0u);
}

TEST(UdpRelayGrants, RenewedGrantLivesFromItsNewTime) {
  UdpRelayGrants grants;
  grants.grant(token_n(1), T0);
  grants.grant(token_n(2), T0 + 10s);
  grants.grant(token_n(1), T0 + 100s);  // inserting again only renews
  EXPECT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants.purge_expired(T0 + 190s), 1u);  // token 2 only
  ASSERT_TRUE(grants.issued_at(token_n(1)));
  EXPECT_EQ(*grants.issued_at(token_n(1)), T0 + 100s);
  EXPECT_EQ(grants.purge_expired(T0 + 280s), 1u);
  EXPECT_EQ(grants.size(), 0u);
}

TEST(UdpRelayGrants, GrantReadAMomentEarlierThanTheLastStillExpiresOnTime) {
  // Two brokerings read the clock, and the later reading locks first.
  UdpRelayGrants grants;
  grants.grant(token_n(1), T0 + 5s);
  grants.grant(token_n(2), T0);
  EXPECT_EQ(grants.purge_expired(T0 + 180s), 1u);
  EXPECT_FALSE(grants.issued_at(token_n(2)));
  EXPECT_TRUE(grants.issued_at(token_n(1)));
}

TEST(GrantExpiry, TimerPurgesByTheSameRuleWithoutAnyDatagram) {
  auto grants = std::make_shared<UdpRelayGrants>();
  grants->grant(token_n(1), T0);
  grants->grant(token_n(2), T0 + 100s);
  std::atomic<std::int64_t> seconds{0};  // the injected clock: T0 plus this
  boost::asio::io_context io;
  TaskGroup tasks(io.get_executor());
  start_grant_expiry(tasks, grants, 5ms, [&] { return T0 + std::chrono::seconds(seconds.load()); });
  std::thread runner([&] { io.run(); });
  auto wait_for_size = [&](std::size_t n) {
    for (int i = 0; i < 400 && grants->size() != n; ++i) std::this_thread::sleep_for(5ms);
    return grants->size() == n;
  };
  seconds = 179;
  std::this_thread::sleep_for(50ms);  // several purges: nothing is old enough
  EXPECT_EQ(grants->size(), 2u);
  seconds = 180;
  EXPECT_TRUE(wait_for_size(1));
  EXPECT_TRUE(grants->issued_at(token_n(2)));
  seconds = 280;
  EXPECT_TRUE(wait_for_size(0));
  tasks.cancel();
  tasks.wait();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace zantvelk
