#pragma once
// The server's counters and gauges, read by the metrics endpoint.
//
// Every thread counts into a block of its own: a relaxed load and store on a
// cache line no other thread writes, no lock and no locked instruction. A scrape
// sums the blocks. A gauge is a pair of such counts (up and down may happen on
// different threads), so its value is the sum of the increments less the sum of
// the decrements.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zantvelk::metrics {

// One series each. Families with a label list their label values in order.
enum class Series : std::uint16_t {
  // zantvelk_registrations_total{result}
  registration_ok,
  registration_invalid_relay_key,
  registration_timestamp_required,
  registration_invalid_signature,
  registration_id_held_by_other_key,
  // zantvelk_refusals_total{reason}
  refusal_unexpected_initial_message,
  refusal_invalid_relay_key,
  refusal_timestamp_required,
  refusal_invalid_signature,
  refusal_id_held_by_other_key,
  refusal_target_offline,
  refusal_target_unreachable,
  refusal_invalid_fallback_token,
  refusal_relay_handshake_timed_out,
  refusal_invalid_relay_token,
  // zantvelk_brokerings_total{outcome}
  brokering_answered,     // the target's candidates reached the requester
  brokering_unanswered,   // the target sent none in time: empty texts went out
  brokering_target_offline,
  brokering_target_unreachable,
  brokering_abandoned,    // the requester left or a write failed
  // zantvelk_relays_total{outcome}
  relay_completed,  // both sides closed their sending side
  relay_failed,     // a read, write or shutdown failed on either side
  // zantvelk_relayed_bytes_total{transport}
  relayed_bytes_tcp,
  relayed_bytes_tls,
  relayed_bytes_udp,
  // zantvelk_relay_bytes_total{transport,direction}: a fallback relay's bytes,
  // up from the requester to the target, down back
  relay_bytes_tcp_up,
  relay_bytes_tcp_down,
  relay_bytes_tls_up,
  relay_bytes_tls_down,
  // zantvelk_udp_datagrams_total{result}
  udp_forwarded,
  udp_dropped,    // malformed, unknown token, a stranger's address, no room
  udp_discovery,  // answered with the sender's address
  udp_joined,     // a UdpJoin answered: the sender is a member of its session
  // zantvelk_admission_refused_total{limit}
  admission_server,
  admission_address,
  // zantvelk_tls_handshakes_total{result}
  tls_ok,
  tls_failed,
  tls_timed_out,
  // zantvelk_tls_handshake_failures_total{reason}
  tls_failure_not_tls,               // the client spoke something else (plain, HTTP, garbage)
  tls_failure_unsupported_protocol,  // only versions below TLS 1.2 offered
  tls_failure_no_shared_cipher,      // no cipher, group or signature algorithm in common
  tls_failure_certificate_rejected,  // the client's alert says it does not trust our certificate
  tls_failure_closed,                // the connection closed or broke mid-handshake
  tls_failure_other,
  // zantvelk_tls_reloads_total{result}
  tls_reload_ok,
  tls_reload_failed,
  // zantvelk_connections_accepted_total: every connection the listener accepted,
  // admitted or not
  connections_accepted,
  // zantvelk_presence_queries_total{outcome}
  presence_online,   // at least one listed Velk is online
  presence_offline,  // none of them is
  // zantvelk_wakes_total{outcome}
  wake_forwarded,
  wake_helper_offline,
  wake_helper_unreachable,
  wake_rate_limited,  // over its sender's or its helper's request rate
  // zantvelk_registrations_replaced_total: a newer registration of the same key
  // took the entry of a session that is still connected
  registration_replaced,
  // zantvelk_foreign_protocol_total{protocol}: a plain port's first bytes that
  // were an HTTP request or a TLS ClientHello
  foreign_http,
  foreign_tls,
  // zantvelk_frame_budget_closed_total{reason}
  frame_budget_share,     // its source held its share of the frame budget
  frame_budget_pressure,  // the budget was under pressure and its source the heaviest
  frame_budget_full,      // no room at all
  // zantvelk_rate_limited_total{request}
  rate_limited_connect,
  rate_limited_wake,
  // gauges, counted up and down (zantvelk_velks_online is asked of the registry)
  connections_open,
  relays_active,
  udp_sessions,
  count_,
};

inline constexpr std::size_t SERIES_COUNT = static_cast<std::size_t>(Series::count_);

// Durations, exposed as Prometheus histograms in seconds.
enum class Histogram : std::uint8_t {
  brokering_seconds,  // zantvelk_brokering_duration_seconds: ConnectRequest to the requester's PeerCandidates
  relay_seconds,      // zantvelk_relay_duration_seconds: a fallback relay from RelayReady to its end
  count_,
};
inline constexpr std::size_t HISTOGRAM_COUNT = static_cast<std::size_t>(Histogram::count_);
// Upper bounds a histogram may have, +Inf not included.
inline constexpr std::size_t MAX_BUCKETS = 12;

namespace detail {
struct alignas(64) Block {
  std::atomic<std::uint64_t> up[SERIES_COUNT];
  std::atomic<std::uint64_t> down[SERIES_COUNT];
  // Per bucket, not cumulative; the last one is +Inf. The sum in nanoseconds.
  std::atomic<std::uint64_t> buckets[HISTOGRAM_COUNT][MAX_BUCKETS + 1];
  std::atomic<std::uint64_t> sum_ns[HISTOGRAM_COUNT];
};
// This thread's block; null until the thread first counts.
inline thread_local constinit Block* local_block = nullptr;
Block* attach_thread();

inline Block& block() {
  Block* b = local_block;
  if (!b) [[unlikely]]
    b = attach_thread();
  return *b;
}
// Only the owning thread writes its block, so a plain add suffices; the atomic
// keeps a concurrent scrape's read well defined.
inline void bump(std::atomic<std::uint64_t>& a, std::uint64_t n) {
  a.store(a.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}
}  // namespace detail

inline void add(Series s, std::uint64_t n) { detail::bump(detail::block().up[static_cast<std::size_t>(s)], n); }
inline void count(Series s) { add(s, 1); }
inline void gauge_up(Series s) { count(s); }
inline void gauge_down(Series s) { detail::bump(detail::block().down[static_cast<std::size_t>(s)], 1); }

// Counts a gauge up now and down when it goes out of scope.
class GaugeHold {
 public:
  explicit GaugeHold(Series s) : series_(s) { gauge_up(s); }
  GaugeHold(GaugeHold&& o) noexcept : series_(o.series_), held_(o.held_) { o.held_ = false; }
  GaugeHold(const GaugeHold&) = delete;
  GaugeHold& operator=(const GaugeHold&) = delete;
  GaugeHold& operator=(GaugeHold&&) = delete;
  ~GaugeHold() {
    if (held_) gauge_down(series_);
  }

 private:
  Series series_;
  bool held_ = true;
};

// One duration into its histogram, on this thread's block.
void observe(Histogram h, std::chrono::nanoseconds d);

// A refusal by its ServerError text: zantvelk_refusals_total and, for the texts
// only a registration draws, zantvelk_registrations_total. (A registration refused
// for its relay key is counted by the caller, which knows the message.)
void count_refusal(std::string_view text);

// The sum over every thread: a counter's total, or a gauge's current value.
std::int64_t value(Series s);

// The whole exposition in the Prometheus text format (version 0.0.4): every
// family with its HELP and TYPE lines and every label value (zeros included),
// the log's dropped lines, and the process's CPU time, resident memory and open
// descriptors.
std::string render();

// A node of a cluster reports its NATS link here; the cluster's series appear
// in the exposition from the first report on (a single server has none).
void set_cluster_linked(bool linked);
void count_cluster_link_lost();
// A call to the registry bucket that got no answer, by operation.
enum class KvOp : std::uint8_t { get, create, update, remove };
void count_cluster_kv_failure(KvOp op);
// A registration starts (true) or stops (false) waiting for the bucket.
void cluster_claim_waiting(bool starts);
// A registration given up because the bucket did not answer in time.
void count_cluster_claim_abandoned();

// zantvelk_velks_online: asked of `source` (the registry's size) when scraped;
// 0 while none is set. Call with an empty function to forget it.
void set_velks_online_source(std::function<std::int64_t()> source);

// zantvelk_tls_certificate_expiry_timestamp_seconds: the notAfter of the
// certificate new handshakes present, as Unix time; nothing: TLS off, and the
// series is left out.
void set_certificate_expiry(std::optional<std::int64_t> unix_seconds);

// What /healthz reports: true while the accept loop runs.
void set_serving(bool serving);
bool serving();
// What /readyz reports: serving and, on a node of a cluster, linked to NATS
// with the registry bucket bound.
bool ready();

}  // namespace zantvelk::metrics
