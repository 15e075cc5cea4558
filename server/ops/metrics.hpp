#pragma once
// The server's counters and gauges, read by the metrics endpoint.
//
// Every thread counts into a block of its own: a relaxed load and store on a
// cache line no other thread writes, no lock and no locked instruction. A scrape
// sums the blocks. A gauge is a pair of such counts (up and down may happen on
// different threads), so its value is the sum of the increments less the sum of
// the decrements.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
  // gauges, counted up and down
  velks_online,
  connections_open,
  relays_active,
  udp_sessions,
  count_,
};

inline constexpr std::size_t SERIES_COUNT = static_cast<std::size_t>(Series::count_);

namespace detail {
struct alignas(64) Block {
  std::atomic<std::uint64_t> up[SERIES_COUNT];
  std::atomic<std::uint64_t> down[SERIES_COUNT];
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

// What /healthz reports: true while the accept loop runs.
void set_serving(bool serving);
bool serving();
// What /readyz reports: serving and, on a node of a cluster, linked to NATS
// with the registry bucket bound.
bool ready();

}  // namespace zantvelk::metrics
