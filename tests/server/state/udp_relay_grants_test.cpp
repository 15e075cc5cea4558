#include "server/state/udp_relay_grants.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zantvelk {
namespace {

// Puts n into the first four bytes and leaves the rest zero, so different numbers give different
// tokens.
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
  // The grants issued at T0+1 s to T0+4 s are now at least 180 s old, which makes four; those from
  // T0+5 s to T0+9 s remain.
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
  // Token 2 is exactly 180 s old, while token 1 counts from its renewal and is only 90 s old.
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
  // Token 2 is 180 s old and token 1 is 175 s old. A purge that went by insertion order and
  // stopped at the first young grant would miss token 2.
  EXPECT_EQ(grants.purge_expired(T0 + 180s), 1u);
  EXPECT_FALSE(grants.issued_at(token_n(2)));
  EXPECT_TRUE(grants.issued_at(token_n(1)));
}

// The timer's purge, by the same rule, on the runtime clock moved by hand:
// each step of the clock is one purge at exactly that time. Two grants a
// millisecond apart put the boundary between them.
TEST(GrantExpiry, TimerPurgesByTheSameRuleWithoutAnyDatagram) {
  ManualClock clock;
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  TaskGroup tasks(io.get_executor());
  auto grants = std::make_shared<UdpRelayGrants>();
  const auto t0 = clock.now();
  grants->grant(token_n(1), t0);
  grants->grant(token_n(2), t0 + 1ms);
  grants->grant(token_n(3), t0 + 100s);
  start_grant_expiry(tasks, grants, 10s);
  std::thread runner([&] { io.run(); });
  // The task has read the clock and armed its timer once what is posted after
  // its start has run: only then may the clock move.
  std::promise<void> armed;
  boost::asio::post(io, [&armed] { armed.set_value(); });
  armed.get_future().wait();
  auto wait_for = [&](auto pred) {
    for (int i = 0; i < 400 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  // Token 1 reaches its lifetime, token 2 is a millisecond short of it.
  clock.advance(180s);
  ASSERT_TRUE(wait_for([&] { return grants->size() < 3; }));
  EXPECT_EQ(grants->size(), 2u);
  EXPECT_FALSE(grants->issued_at(token_n(1)));
  EXPECT_TRUE(grants->issued_at(token_n(2)));
  // The next period's purge takes token 2; token 3 has 80 s left.
  clock.advance(10s);
  ASSERT_TRUE(wait_for([&] { return grants->size() < 2; }));
  EXPECT_EQ(grants->size(), 1u);
  EXPECT_TRUE(grants->issued_at(token_n(3)));
  clock.advance(90s);
  EXPECT_TRUE(wait_for([&] { return grants->size() == 0; }));
  tasks.cancel();
  tasks.wait();
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace zantvelk
