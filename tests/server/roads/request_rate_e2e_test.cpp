// Floods of brokerings and wakes at one Velk cost the flooder: the victim gets
// at most its bucket, the flooder is answered "unreachable", and others are
// served at once.

#include <gtest/gtest.h>

#include "proto/refusals.hpp"
#include "server/ops/metrics.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::test {
namespace {

using Clock = std::chrono::steady_clock;

// Small buckets, so that a short flood empties them: a sender may make 10
// requests at once and 2 a second, a target take 30 at once and 5 a second.
TestServer::Options small_buckets() {
  TestServer::Options o;
  o.timeouts.registered_idle = 30s;
  return o;
}
constexpr RequestRate::Limits SMALL{{2, 10}, {5, 30}, 1024};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts the messages of type T that reach `velk` within `limit` of quiet.
template <class T>
int drain(RawClient& velk, std::chrono::milliseconds limit = 300ms) {
  int n = 0;
  for (int i = 0; i < 1000; ++i) {
    auto p = velk.read_packet(limit);
    if (!p) break;
    n += std::holds_alternative<T>(*p) ? 1 : 0;
  }
  return n;
}

TEST(RequestRateFlood, ABrokeringFloodCostsTheFlooderAndOthersGoThroughAtOnce) {
  TestServer server(small_buckets());
  server.state().request_rate.set_limits(SMALL);
  OnlineVelk victim(server);
  ASSERT_TRUE(victim.registered);
  const auto limited = metrics::value(metrics::Series::rate_limited_connect);

  // One address: ConnectRequest, read the answer, close; again and again.
  const auto started = Clock::now();
  int refused = 0, accepted = 0;
  for (int i = 0; i < 40; ++i) {
    RawClient c(server.address(), server.port(), "127.0.0.31");
    c.send_packet(Packet{msg::ConnectRequest{victim.id(), ""}});
    auto p = c.read_packet();
    ASSERT_TRUE(p.has_value()) << i;
    if (auto* e = std::get_if<msg::ServerError>(&*p)) {
      EXPECT_EQ(e->text, refusal::TARGET_UNREACHABLE);
      ++refused;
    } else {
      EXPECT_TRUE(std::holds_alternative<msg::ConnectAccepted>(*p));
      ++accepted;
    }
  }
  const double lasted = seconds_since(started);
  // The sender's bucket: 10 at once and 2 a second (plus one for rounding).
  const int bucket = 10 + static_cast<int>(2 * lasted) + 1;
  EXPECT_LE(accepted, bucket);
  EXPECT_GE(refused, 40 - bucket);
  EXPECT_EQ(metrics::value(metrics::Series::rate_limited_connect) - limited, refused);

  // A brokering from another address goes through at once.
  RawClient other(server.address(), server.port(), "127.0.0.32");
  other.send_packet(Packet{msg::ConnectRequest{victim.id(), ""}});
  EXPECT_TRUE(read_kind<msg::ConnectAccepted>(other).has_value());
  // The victim was told of the accepted ones only.
  EXPECT_EQ(drain<msg::IncomingConnection>(victim.conn), accepted + 1);
}

TEST(RequestRateFlood, ManyAddressesGiveTheVictimAtMostItsOwnBucket) {
  TestServer server(small_buckets());
  server.state().request_rate.set_limits(SMALL);
  OnlineVelk victim(server);
  ASSERT_TRUE(victim.registered);
  const auto started = Clock::now();
  int accepted = 0;
  for (int i = 0; i < 60; ++i) {
    RawClient c(server.address(), server.port(), "127.0.0." + std::to_string(40 + i % 6));
    c.send_packet(Packet{msg::ConnectRequest{victim.id(), ""}});
    auto p = c.read_packet();
    ASSERT_TRUE(p.has_value()) << i;
    accepted += std::holds_alternative<msg::ConnectAccepted>(*p) ? 1 : 0;
  }
  const double lasted = seconds_since(started);
  EXPECT_LE(accepted, 30 + static_cast<int>(5 * lasted) + 1);
  EXPECT_LE(drain<msg::IncomingConnection>(victim.conn), 30 + static_cast<int>(5 * seconds_since(started)) + 1);
}

TEST(RequestRateFlood, LongWakeTextsCostTheHelpersBucketAndTheRestIsUnreachable) {
  TestServer server(small_buckets());
  server.state().request_rate.set_limits(SMALL);
  OnlineVelk helper(server);
  ASSERT_TRUE(helper.registered);
  const std::string id = std::to_string(helper.id());
  const std::string text(MAX_STRING_LEN, 'w');  // 16 tokens of the helper's 30
  const auto started = Clock::now();
  int forwarded = 0, unreachable = 0;
  for (int i = 0; i < 8; ++i) {
    RawClient c(server.address(), server.port(), "127.0.0." + std::to_string(50 + i));
    c.send_packet(Packet{msg::WakeRequest{helper.id(), text, ""}});
    auto r = read_kind<msg::WakeResult>(c);
    ASSERT_TRUE(r.has_value()) << i;
    if (r->ok) {
      EXPECT_EQ(r->text, "Wake-on-LAN forwarded via helper Velk " + id);
      ++forwarded;
    } else {
      EXPECT_EQ(r->text, "Helper Velk " + id + " is unreachable");
      ++unreachable;
    }
  }
  const double lasted = seconds_since(started);
  EXPECT_GE(forwarded, 1);
  EXPECT_LE(forwarded, (30 + static_cast<int>(5 * lasted) + 1) / 16);
  EXPECT_EQ(forwarded + unreachable, 8);
  EXPECT_EQ(drain<msg::WakeForward>(helper.conn), forwarded);
  // A short wake still fits.
  RawClient c(server.address(), server.port(), "127.0.0.60");
  c.send_packet(Packet{msg::WakeRequest{helper.id(), "aa:bb:cc:dd:ee:ff", ""}});
  auto r = read_kind<msg::WakeResult>(c);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
}

}  // namespace
}  // namespace zantvelk::test
