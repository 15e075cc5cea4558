// The shared budget of partly received frames under attack: a few addresses
// that hold every large frame they can neither take the budget from ordinary
// requests nor from a legitimate large one.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "proto/frame_reader.hpp"
#include "server/net/framing.hpp"
#include "server/net/source_address.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

constexpr std::size_t F = MAX_BODY_LEN;  // the largest frame body

// The largest frame, all but its last byte: what an attacker holds.
std::vector<std::uint8_t> held_frame() {
  const std::string text(MAX_STRING_LEN, 'x');
  PacketError error;
  auto f = frame_bytes(Packet{msg::CandidateReport{token_of(1), text, text}}, error);
  f.pop_back();
  return f;
}

SourceKey source_of(const std::string& address) { return source_key(asio::ip::make_address(address)); }

std::string address(int last) { return "127.0.0." + std::to_string(last); }

TEST(FrameBudgetAttack, OrdinaryRequestsAreAllServedWhileNineAddressesHoldEveryFrameTheyCan) {
  TestServer::Options o;
  o.timeouts.first_message = 20s;  // the attack holds its frames for the whole test
  o.timeouts.registered_idle = 30s;
  TestServer server(o);
  auto& budget = server.state().frame_budget;
  budget.set_limit(64 * F);  // scaled down: a share of 4 frames, a reserve of 4
  ASSERT_EQ(budget.limits().source_share, 4 * F);
  OnlineVelk helper(server);
  ASSERT_TRUE(helper.registered);
  const auto share_closed = metrics::value(metrics::Series::frame_budget_share);

  // Nine addresses open twice as many connections as their share allows, each
  // with a frame of the largest body begun and never finished.
  const auto frame = held_frame();
  std::vector<std::vector<RawClient>> attack(9);
  for (int a = 0; a < 9; ++a) {
    for (int i = 0; i < 8; ++i) {
      attack[a].emplace_back(server.address(), server.port(), address(11 + a));
      attack[a].back().send_bytes(frame);  // fails midway where the server closes it
    }
  }
  // Each address holds at most its share in whole frames (the frames of one
  // address grow side by side, so one that is stopped may leave its share
  // short of full), and each connection that holds none was closed.
  const auto settled = [&] {
    std::size_t frames = 0;
    for (int a = 0; a < 9; ++a) {
      const std::size_t held = budget.held_by(source_of(address(11 + a)));
      if (held % F != 0) return false;
      frames += held / F;
    }
    return budget.held() == frames * F && server.snapshot().live_connections == frames + 1;
  };
  ASSERT_TRUE(TestServer::wait_until(settled, 10s));
  std::int64_t closed_in_all = 0;
  for (int a = 0; a < 9; ++a) {
    const std::size_t held = budget.held_by(source_of(address(11 + a))) / F;
    EXPECT_GE(held, 1u) << address(11 + a);
    EXPECT_LE(held, 4u) << address(11 + a);
    int closed = 0;
    for (auto& c : attack[a]) closed += c.closed_by_peer(50ms) ? 1 : 0;
    EXPECT_EQ(static_cast<std::size_t>(closed), 8 - held) << address(11 + a);
    closed_in_all += closed;
  }
  EXPECT_EQ(metrics::value(metrics::Series::frame_budget_share) - share_closed, closed_in_all);
  const std::size_t attack_frames = budget.held() / F;

  // Every ordinary request of a tenth address is served, every one at once.
  int served = 0;
  for (int i = 0; i < 60; ++i) {
    RawClient c(server.address(), server.port(), address(50 + i % 3));
    if (i % 3 == 2) {
      c.send_packet(Packet{msg::WakeRequest{helper.id(), "aa:bb:cc:dd:ee:ff", ""}});
      auto r = read_kind<msg::WakeResult>(c);
      served += r && r->ok ? 1 : 0;
    } else {
      c.send_packet(Packet{msg::PresenceQuery{{helper.id(), 123456789}, ""}});
      auto r = read_kind<msg::PresenceReply>(c);
      served += r && r->velk_ids == std::vector<VelkId>{helper.id()} ? 1 : 0;
    }
  }
  EXPECT_EQ(served, 60);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(read_kind<msg::WakeForward>(helper.conn).has_value()) << i;
  // The held frames were left alone.
  EXPECT_EQ(budget.held(), attack_frames * F);
  EXPECT_TRUE(TestServer::wait_until([&] { return server.snapshot().live_connections == attack_frames + 1; }));
  attack.clear();
  EXPECT_TRUE(TestServer::wait_until([&] { return budget.held() == 0; }));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FrameBudgetAttack, UnderPressureTheHeaviestAddressLosesItsOldestFrameAndALargeRequestIsServed) {
  TempDir dir;
  log::Options logging;
  logging.level = log::Level::warn;
  logging.path = dir.file("events.log");
  ASSERT_EQ(log::start(logging), std::nullopt);
  TestServer::Options o;
  o.timeouts.first_message = 20s;
  o.timeouts.registered_idle = 30s;
  TestServer server(o);
  auto& budget = server.state().frame_budget;
  budget.set_limits({8 * F, 4 * F, F});  // pressure above 7 frames
  OnlineVelk helper(server);
  ASSERT_TRUE(helper.registered);
  const auto pressure_closed = metrics::value(metrics::Series::frame_budget_pressure);

  // 127.0.0.21 holds four frames, one after the other, and 127.0.0.22 three:
  // the budget is at the edge of its reserve.
  const auto frame = held_frame();
  std::vector<RawClient> heavy, other;
  for (int i = 0; i < 4; ++i) {
    heavy.emplace_back(server.address(), server.port(), address(21));
    ASSERT_TRUE(heavy.back().send_bytes(frame));
    ASSERT_TRUE(TestServer::wait_until([&] { return budget.held_by(source_of(address(21))) == (i + 1) * F; }));
  }
  for (int i = 0; i < 3; ++i) {
    other.emplace_back(server.address(), server.port(), address(22));
    ASSERT_TRUE(other.back().send_bytes(frame));
    ASSERT_TRUE(TestServer::wait_until([&] { return budget.held_by(source_of(address(22))) == (i + 1) * F; }));
  }
  ASSERT_EQ(budget.held(), 7 * F);

  // A wake with the largest text from a third address: served in full.
  const std::string text(MAX_STRING_LEN, 'w');
  RawClient waker(server.address(), server.port(), address(23));
  ASSERT_TRUE(waker.send_packet(Packet{msg::WakeRequest{helper.id(), text, ""}}));
  auto result = read_kind<msg::WakeResult>(waker);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok);
  auto forward = read_kind<msg::WakeForward>(helper.conn);
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->wake_text, text);

  // The heaviest address paid with its oldest frame, and only with that one.
  EXPECT_TRUE(heavy[0].closed_by_peer(3s));
  for (std::size_t i = 1; i < heavy.size(); ++i) EXPECT_FALSE(heavy[i].closed_by_peer(10ms)) << i;
  for (std::size_t i = 0; i < other.size(); ++i) EXPECT_FALSE(other[i].closed_by_peer(10ms)) << i;
  EXPECT_TRUE(TestServer::wait_until([&] { return budget.held_by(source_of(address(21))) == 3 * F; }));
  EXPECT_EQ(metrics::value(metrics::Series::frame_budget_pressure) - pressure_closed, 1);

  heavy.clear();
  other.clear();
  log::stop();
  const std::string lines = read_text(logging.path);
  // One summary line: the eviction, and the address that held the frame.
  EXPECT_NE(lines.find("level=warn event=frame_budget_closed count=1 reason=pressure peer=127.0.0.21:"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" top=127.0.0.21*1"), std::string::npos) << lines;
}

}  // namespace
}  // namespace zantvelk::test
