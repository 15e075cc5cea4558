/*
 * Checks the process-wide counters, gauges and histograms, both directly by value and through the
 * rendered text that a scraper would read. Counts are not reset between tests, so most checks take
 * a reading first and compare the difference. Tests that install a source or a certificate expiry
 * take it out again at their end, because later renders in the same process would still use it.
 */
#include "server/ops/metrics.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "proto/refusals.hpp"
#include "tests/support/http_get.hpp"

namespace zantvelk {
namespace {

using metrics::Series;

TEST(MetricsTest, CountsOfManyThreadsAreSummed) {
  const auto before = metrics::value(Series::udp_forwarded);
  const auto bytes_before = metrics::value(Series::relayed_bytes_tls);
  constexpr int THREADS = 8, EACH = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    // The lambda needs no capture: EACH is a constant expression, and the series are process-wide.
    threads.emplace_back([] {
      for (int i = 0; i < EACH; ++i) {
        metrics::count(Series::udp_forwarded);
        metrics::add(Series::relayed_bytes_tls, 3);
      }
    });
  }
  for (auto& t : threads) t.join();  // their blocks stay counted after they end
  // Nothing counts any more after the joins, so the sums must be exact: 8 * 10000 = 80000
  // datagrams and 3 * 80000 = 240000 bytes. An update lost between threads would leave them short.
  EXPECT_EQ(metrics::value(Series::udp_forwarded) - before, THREADS * EACH);
  EXPECT_EQ(metrics::value(Series::relayed_bytes_tls) - bytes_before, 3 * THREADS * EACH);
}

TEST(MetricsTest, AGaugeMayGoUpOnOneThreadAndDownOnAnother) {
  const auto before = metrics::value(Series::relays_active);
  std::vector<metrics::GaugeHold> holds;
  // No room is reserved, so the vector relocates its holds as it grows; the gauge must still read
  // 5 afterwards, each hold counted once.
  for (int i = 0; i < 5; ++i) holds.emplace_back(Series::relays_active);
  EXPECT_EQ(metrics::value(Series::relays_active) - before, 5);
  // The move leaves `holds` empty, so all five are now released away from the thread that took
  // them. The lambda is mutable because pop_back changes its captured vector.
  std::thread elsewhere([moved = std::move(holds)]() mutable { moved.pop_back(); });
  elsewhere.join();  // the other four go with the lambda
  EXPECT_EQ(metrics::value(Series::relays_active), before);
}

TEST(MetricsTest, RefusalsCountByReasonAndRegistrationsByResult) {
  const auto offline = metrics::value(Series::refusal_target_offline);
  const auto held = metrics::value(Series::refusal_id_held_by_other_key);
  const auto held_registration = metrics::value(Series::registration_id_held_by_other_key);
  const auto key = metrics::value(Series::refusal_invalid_relay_key);
  const auto key_registration = metrics::value(Series::registration_invalid_relay_key);
  metrics::count_refusal(refusal::TARGET_OFFLINE);
  // This reason raises two series, the refusal and the registration result; the relay key reason
  // below raises the refusal alone.
  metrics::count_refusal(refusal::ID_HELD_BY_OTHER_KEY);
  metrics::count_refusal(refusal::INVALID_RELAY_KEY);  // any road may draw it: the caller tells
  // An unknown reason is accepted and must leave the series read here alone: those counted above
  // still differ by exactly 1.
  metrics::count_refusal("no such refusal");
  EXPECT_EQ(metrics::value(Series::refusal_target_offline) - offline, 1);
  EXPECT_EQ(metrics::value(Series::refusal_id_held_by_other_key) - held, 1);
  EXPECT_EQ(metrics::value(Series::registration_id_held_by_other_key) - held_registration, 1);
  EXPECT_EQ(metrics::value(Series::refusal_invalid_relay_key) - key, 1);
  EXPECT_EQ(metrics::value(Series::registration_invalid_relay_key), key_registration);
}

TEST(MetricsTest, ExpositionPassesPromtoolAndShowsEveryLabelValue) {
  // Makes sure the answered sample is at least 1 even when this test runs alone.
  metrics::count(Series::brokering_answered);
  const std::string text = metrics::render();
  const auto check = test::promtool_check_metrics(text);
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
  // Only the answered brokering is counted in this test; the other series must be there
  // regardless, so that a label value is visible before its first event.
  for (const char* series : {
           "zantvelk_velks_online", "zantvelk_connections_open", R"(zantvelk_registrations_total{result="ok"})",
           R"(zantvelk_refusals_total{reason="invalid_relay_token"})",
           R"(zantvelk_brokerings_total{outcome="answered"})", "zantvelk_relays_active",
           R"(zantvelk_relays_total{outcome="completed"})", R"(zantvelk_relayed_bytes_total{transport="udp"})",
           "zantvelk_udp_sessions", R"(zantvelk_udp_datagrams_total{result="discovery"})",
           R"(zantvelk_admission_refused_total{limit="address"})", R"(zantvelk_tls_handshakes_total{result="ok"})",
           "zantvelk_log_lines_dropped_total", "process_cpu_seconds_total", "process_resident_memory_bytes",
           "process_open_fds"}) {
    SCOPED_TRACE(series);
    EXPECT_TRUE(test::sample_value(text, series).has_value());
  }
  EXPECT_GE(*test::sample_value(text, R"(zantvelk_brokerings_total{outcome="answered"})"), 1);
  // The bound also checks the unit: a figure in pages or kilobytes would normally be far below a
  // million.
  EXPECT_GT(*test::sample_value(text, "process_resident_memory_bytes"), 1e6);
  // Standard input, output and error are normally open.
  EXPECT_GE(*test::sample_value(text, "process_open_fds"), 3);
}

TEST(MetricsTest, HistogramsAreCumulativeInSecondsWithTheBoundInItsBucket) {
  using namespace std::chrono_literals;
  // Histograms are read back from the text, and an absent sample counts as 0 for the baseline.
  const auto before = test::sample_value(metrics::render(), "zantvelk_brokering_duration_seconds_count").value_or(0);
  const auto at_bound = test::sample_value(metrics::render(),
                                           R"(zantvelk_brokering_duration_seconds_bucket{le="0.01"})").value_or(0);
  const auto sum_before = test::sample_value(metrics::render(), "zantvelk_brokering_duration_seconds_sum").value_or(0);
  std::thread other([] { metrics::observe(metrics::Histogram::brokering_seconds, 10ms); });  // exactly on a bound
  other.join();
  metrics::observe(metrics::Histogram::brokering_seconds, 11ms);
  metrics::observe(metrics::Histogram::brokering_seconds, 1h);  // past the last bound
  const std::string text = metrics::render();
  EXPECT_EQ(test::sample_value(text, "zantvelk_brokering_duration_seconds_count"), before + 3);
  // Buckets are cumulative and include their bound: 10 ms falls in le="0.01", 11 ms first shows in
  // a higher bucket, and one hour only in +Inf. Hence the rises of 1, 2 and 3 here.
  EXPECT_EQ(test::sample_value(text, R"(zantvelk_brokering_duration_seconds_bucket{le="0.01"})"), at_bound + 1);
  EXPECT_EQ(test::sample_value(text, R"(zantvelk_brokering_duration_seconds_bucket{le="10"})"), before + 2);
  EXPECT_EQ(test::sample_value(text, R"(zantvelk_brokering_duration_seconds_bucket{le="+Inf"})"), before + 3);
  // 0.010 + 0.011 + 3600 seconds; compared with a tolerance because the sum is floating point.
  EXPECT_NEAR(*test::sample_value(text, "zantvelk_brokering_duration_seconds_sum") - sum_before, 3600.021, 1e-6);
  EXPECT_NE(text.find("# TYPE zantvelk_relay_duration_seconds histogram\n"), std::string::npos);
}

TEST(MetricsTest, TheRegistryTellsTheVelksOnlineAndTheCertificateItsExpiry) {
  std::int64_t entries = 3;
  // The source is called at render time, so the change of `entries` below shows without
  // registering again.
  metrics::set_velks_online_source([&entries] { return entries; });
  EXPECT_EQ(test::sample_value(metrics::render(), "zantvelk_velks_online"), 3);
  entries = 2;
  EXPECT_EQ(test::sample_value(metrics::render(), "zantvelk_velks_online"), 2);
  // The source refers to a local variable, so it must be removed before this test returns. Without
  // a source the gauge reads 0.
  metrics::set_velks_online_source({});
  EXPECT_EQ(test::sample_value(metrics::render(), "zantvelk_velks_online"), 0);

  const std::string expiry = "zantvelk_tls_certificate_expiry_timestamp_seconds";
  metrics::set_certificate_expiry(std::nullopt);  // TLS off: no series at all
  // Searches for the bare name rather than a sample, so HELP and TYPE lines must be absent too.
  EXPECT_EQ(metrics::render().find(expiry), std::string::npos);
  metrics::set_certificate_expiry(1893456000);
  const std::string text = metrics::render();
  EXPECT_EQ(test::sample_value(text, expiry), 1893456000);
  // The series exists only while an expiry is set, so promtool has to see a text that contains it.
  const auto check = test::promtool_check_metrics(text);
  EXPECT_EQ(check.exit_code, 0) << check.output << "\n" << text;
  metrics::set_certificate_expiry(std::nullopt);
}

TEST(MetricsTest, RelayBytesCarryTransportAndDirection) {
  const std::string up = R"(zantvelk_relay_bytes_total{transport="tls",direction="up"})";
  const std::string down = R"(zantvelk_relay_bytes_total{transport="tls",direction="down"})";
  const auto text_before = metrics::render();
  // The amounts differ, so swapped directions would fail the checks.
  metrics::add(Series::relay_bytes_tls_up, 5);
  metrics::add(Series::relay_bytes_tls_down, 7);
  const auto text = metrics::render();
  // The baseline is dereferenced, so both directions must be in the text before this test adds to
  // them.
  EXPECT_EQ(test::sample_value(text, up), *test::sample_value(text_before, up) + 5);
  EXPECT_EQ(test::sample_value(text, down), *test::sample_value(text_before, down) + 7);
  for (const char* series : {R"(zantvelk_relay_bytes_total{transport="tcp",direction="up"})",
                             R"(zantvelk_relay_bytes_total{transport="tcp",direction="down"})"}) {
    EXPECT_TRUE(test::sample_value(text, series).has_value()) << series;
  }
}

}  // namespace
}  // namespace zantvelk
