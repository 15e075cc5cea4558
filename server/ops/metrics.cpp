/*
 * Keeps the server's counts and writes them out as Prometheus text. A thread gets its block on its
 * first count and then adds to it without a lock; observe and count_refusal pick the slots, while
 * value and render add up the blocks under one mutex. State that belongs to no thread (serving,
 * certificate expiry, the cluster link, the source of the online count) sits in process-wide
 * atomics and one guarded callback, which setters fill and a scrape reads. The tables below tie
 * names and label values to enum positions by arithmetic, so a change to the enum order or to a
 * table must be made in both.
 */
#include "server/ops/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "proto/refusals.hpp"
#include "server/ops/build_info.hpp"
#include "server/ops/event_log.hpp"

namespace zantvelk::metrics {
namespace {

// Blocks live for the whole process: a thread that ends leaves its counts in.
struct Blocks {
  // Guards the list, not the counts: a thread holds it once to add its block and a scrape holds it
  // while summing, but counting itself does not take it.
  std::mutex mutex;
  // Owned through pointers so that a growing vector moves only the pointers; the address a thread
  // keeps in local_block stays valid.
  std::vector<std::unique_ptr<detail::Block>> all;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // never destroyed: threads may count during exit
  return *b;
}

std::atomic<bool> serving_now{false};
// The marker for no certificate is the lowest possible value because 0 and small negative numbers
// are themselves valid Unix times.
constexpr std::int64_t NO_CERTIFICATE = INT64_MIN;
std::atomic<std::int64_t> certificate_expiry{NO_CERTIFICATE};

// A std::function cannot be replaced while another thread calls it, hence the mutex around both.
// An empty source makes render report 0.
struct OnlineSource {
  std::mutex mutex;
  std::function<std::int64_t()> source;
};
OnlineSource& online_source() {
  static OnlineSource* s = new OnlineSource;  // never destroyed, like the blocks
  return *s;
}
// Three states in one atomic: -1 leaves the cluster series out of the exposition and does not hold
// back ready(), 0 makes ready() false, 1 is linked.
std::atomic<int> cluster_linked{-1};  // -1: not a node of a cluster
std::atomic<std::uint64_t> cluster_link_losses{0};
// Rare events of a node's link (a failure is a time-out or an outage), so one
// shared atomic each is enough.
constexpr std::string_view KV_OPS[] = {"get", "create", "update", "delete"};
// Indexed by the KvOp value, so KV_OPS must keep that enum's order; KvOp::remove, the fourth, is
// shown as "delete".
std::atomic<std::uint64_t> cluster_kv_failures[std::size(KV_OPS)]{};
// Signed and shared by the threads: a wait may start on one thread and stop on another, and both
// change this one number.
std::atomic<std::int64_t> cluster_claims_waiting{0};
std::atomic<std::uint64_t> cluster_claims_abandoned{0};

enum class Type { counter, gauge };

// Describes one metric name and the run of consecutive Series behind it. The views do not own
// their text, so they must point at storage that lives as long as the table, such as string
// literals.
struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
  std::string_view label;  // empty: one series without labels
  Series first;
  std::vector<std::string_view> values;  // label values of first, first+1, ...
  // A second label: the series are every value of `label` with every value of
  // this one, the second varying fastest.
  std::string_view label2 = {};
  std::vector<std::string_view> values2 = {};
};

// Label values are matched to Series by position alone, nothing checks it: "invalid_signature" is
// the fourth value of zantvelk_registrations_total, so it shows registration_ok + 3, which is
// registration_invalid_signature. A value added to the enum needs its text at the same place here,
// or the later labels show a neighbour's count.
const std::vector<Family>& families() {
  static const std::vector<Family> table{
      {"zantvelk_connections_accepted_total", Type::counter,
       "TCP connections accepted by the listener, admitted or not.", "", Series::connections_accepted, {}},
      {"zantvelk_connections_open", Type::gauge, "Admitted TCP connections open now.", "", Series::connections_open, {}},
      {"zantvelk_registrations_total", Type::counter, "Registrations by result: ok or the refusal.", "result",
       Series::registration_ok,
       {"ok", "invalid_relay_key", "timestamp_required", "invalid_signature", "id_held_by_other_key"}},
      {"zantvelk_refusals_total", Type::counter, "ServerError refusals sent, by reason.", "reason",
       Series::refusal_unexpected_initial_message,
       {"unexpected_initial_message", "invalid_relay_key", "timestamp_required", "invalid_signature",
        "id_held_by_other_key", "target_offline", "target_unreachable", "invalid_fallback_token",
        "relay_handshake_timed_out", "invalid_relay_token"}},
      {"zantvelk_brokerings_total", Type::counter, "Connection requests by outcome.", "outcome",
       Series::brokering_answered, {"answered", "unanswered", "target_offline", "target_unreachable", "abandoned"}},
      {"zantvelk_relays_active", Type::gauge, "Fallback relays copying bytes now.", "", Series::relays_active, {}},
      {"zantvelk_relays_total", Type::counter, "Fallback relays ended, by outcome.", "outcome",
       Series::relay_completed, {"completed", "failed"}},
      {"zantvelk_relayed_bytes_total", Type::counter, "Bytes relayed, both directions, by transport.", "transport",
       Series::relayed_bytes_tcp, {"tcp", "tls", "udp"}},
      {"zantvelk_relay_bytes_total", Type::counter,
       "Bytes of fallback relays by transport and direction (up: requester to target).", "transport",
       Series::relay_bytes_tcp_up, {"tcp", "tls"}, "direction", {"up", "down"}},
      {"zantvelk_udp_sessions", Type::gauge, "UDP relay sessions known now.", "", Series::udp_sessions, {}},
      {"zantvelk_udp_datagrams_total", Type::counter, "UDP datagrams received, by what became of them.", "result",
       Series::udp_forwarded, {"forwarded", "dropped", "discovery", "joined"}},
      {"zantvelk_admission_refused_total", Type::counter, "TCP connections closed by an admission limit.", "limit",
       Series::admission_server, {"server", "address"}},
      {"zantvelk_tls_handshakes_total", Type::counter, "TLS handshakes by result.", "result", Series::tls_ok,
       {"ok", "failed", "timeout"}},
      {"zantvelk_tls_handshake_failures_total", Type::counter, "Failed TLS handshakes by reason.", "reason",
       Series::tls_failure_not_tls,
       {"not_tls", "unsupported_protocol", "no_shared_cipher", "certificate_rejected", "closed", "other"}},
      {"zantvelk_tls_reloads_total", Type::counter, "Reloads of the TLS identity by result.", "result",
       Series::tls_reload_ok, {"ok", "failed"}},
      {"zantvelk_presence_queries_total", Type::counter,
       "Presence queries by outcome: online (one or more listed Velks online) or offline.", "outcome",
       Series::presence_online, {"online", "offline"}},
      {"zantvelk_wakes_total", Type::counter, "Wake-on-LAN requests by outcome.", "outcome", Series::wake_forwarded,
       {"forwarded", "helper_offline", "helper_unreachable", "rate_limited"}},
      {"zantvelk_registrations_replaced_total", Type::counter,
       "Registrations whose entry a newer registration of the same key took.", "", Series::registration_replaced,
       {}},
      {"zantvelk_foreign_protocol_total", Type::counter,
       "Plain connections whose first bytes were another protocol, by protocol.", "protocol", Series::foreign_http,
       {"http", "tls"}},
      {"zantvelk_frame_budget_closed_total", Type::counter,
       "Connections closed by the shared budget of partly received frames, by reason.", "reason",
       Series::frame_budget_share, {"share", "pressure", "full"}},
      {"zantvelk_rate_limited_total", Type::counter,
       "Requests answered as unreachable because their sender or target was over its rate.", "request",
       Series::rate_limited_connect, {"connect", "wake"}},
  };
  return table;
}

struct RefusalSeries {
  std::string_view text;
  Series refusal;
  // A second series to count along with the refusal; empty where the text alone does not settle
  // that a registration was refused.
  std::optional<Series> registration;
};

// Maps the text sent to a client to its series. The array size is fixed at 10, so a new refusal
// needs the size raised as well as a row.
const std::array<RefusalSeries, 10>& refusal_table() {
  static const std::array<RefusalSeries, 10> table{{
      {refusal::UNEXPECTED_INITIAL_MESSAGE, Series::refusal_unexpected_initial_message, std::nullopt},
      {refusal::INVALID_RELAY_KEY, Series::refusal_invalid_relay_key, std::nullopt},
      {refusal::TIMESTAMP_REQUIRED, Series::refusal_timestamp_required, Series::registration_timestamp_required},
      {refusal::INVALID_OWNERSHIP_SIGNATURE, Series::refusal_invalid_signature, Series::registration_invalid_signature},
      {refusal::ID_HELD_BY_OTHER_KEY, Series::refusal_id_held_by_other_key, Series::registration_id_held_by_other_key},
      {refusal::TARGET_OFFLINE, Series::refusal_target_offline, std::nullopt},
      {refusal::TARGET_UNREACHABLE, Series::refusal_target_unreachable, std::nullopt},
      {refusal::INVALID_FALLBACK_TOKEN, Series::refusal_invalid_fallback_token, std::nullopt},
      {refusal::RELAY_HANDSHAKE_TIMED_OUT, Series::refusal_relay_handshake_timed_out, std::nullopt},
      {refusal::INVALID_RELAY_TOKEN, Series::refusal_invalid_relay_token, std::nullopt},
  }};
  return table;
}

// The bounds exist twice, as text for the output and as durations for comparing. Both lists need
// the same length and ascending order, since observe picks a slot by limits and render labels that
// slot by bounds.
struct HistogramFamily {
  std::string_view name;
  std::string_view help;
  std::vector<std::string_view> bounds;  // seconds, as written in `le`
  std::vector<std::chrono::nanoseconds> limits;  // the same bounds
};

// Rows are in the order of the Histogram enum, whose value is the index. A row may have at most
// MAX_BUCKETS bounds, because a block has MAX_BUCKETS + 1 slots and one is needed for what exceeds
// the last bound.
const std::array<HistogramFamily, HISTOGRAM_COUNT>& histograms() {
  using namespace std::chrono;
  using ns = nanoseconds;
  static const std::array<HistogramFamily, HISTOGRAM_COUNT> table{{
      // A brokering waits at most for two reports of 3 s each.
      {"zantvelk_brokering_duration_seconds",
       "Brokerings from ConnectRequest to the requester's PeerCandidates, in seconds.",
       {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10"},
       {ns(5ms), ns(10ms), ns(25ms), ns(50ms), ns(100ms), ns(250ms), ns(500ms), ns(1s), ns(2500ms), ns(5s), ns(10s)}},
      // A relay lasts from an instant to days.
      {"zantvelk_relay_duration_seconds", "Fallback relays from RelayReady to their end, in seconds.",
       {"1", "10", "60", "300", "1800", "3600", "14400", "86400"},
       {ns(1s), ns(10s), ns(60s), ns(300s), ns(1800s), ns(3600s), ns(14400s), ns(86400s)}},
  }};
  return table;
}

// Process figures from /proc/self, as Prometheus's own client libraries give them.
struct ProcessFigures {
  // The figures start at 0 and stay there when their source cannot be read, so a scrape still
  // carries the series.
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t virtual_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;
};

// When the process started, as Unix time: its start in clock ticks after boot
// (field 22 of /proc/self/stat), placed on the wall clock through the time
// since boot now. (Not through /proc/stat's btime: a unit with ProcSubset=pid
// cannot read it.)
double process_start_time() {
  const long ticks = sysconf(_SC_CLK_TCK);
  unsigned long long start_ticks = 0;
  if (std::ifstream stat("/proc/self/stat"); stat) {
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (const auto close = text.rfind(')'); close != std::string::npos) {
      // Skips the parenthesis and the space after it, so the first word read is field 3; that is
      // why the loop starts counting at 3.
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) start_ticks = std::stoull(field);
      }
    }
  }
  // CLOCK_BOOTTIME also runs while the machine is suspended, which CLOCK_MONOTONIC does not; with
  // the latter the computed boot time would be late by the time slept.
  timespec wall{}, since_boot{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  ::clock_gettime(CLOCK_BOOTTIME, &since_boot);
  const double now = static_cast<double>(wall.tv_sec) + static_cast<double>(wall.tv_nsec) / 1e9;
  const double up = static_cast<double>(since_boot.tv_sec) + static_cast<double>(since_boot.tv_nsec) / 1e9;
  // Without a tick rate the start cannot be placed, and the current time stands in for it; this
  // also avoids a division by zero.
  if (ticks <= 0) return now;
  // now - up is the moment of boot. With now 1700001000, up 1000, 12345 start ticks and 100 ticks
  // a second, boot was at 1700000000 and the process started at 1700000123.45.
  return now - up + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

// Reads the figures afresh at every call. The sources are independent of each other: one that
// fails to open leaves only its own figures at 0.
ProcessFigures process_figures() {
  ProcessFigures f;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (std::ifstream stat("/proc/self/stat"); stat) {
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: fields count from the last ')'.
    if (const auto close = text.rfind(')'); close != std::string::npos) {
      std::istringstream rest(text.substr(close + 2));
      std::string field;
      unsigned long long utime = 0, stime = 0;
      // Fields 14 and 15 are the user and system time in clock ticks; 250 and 50 ticks at 100 a
      // second give 3 seconds of CPU time.
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      if (ticks > 0) f.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
  }
  if (std::ifstream statm("/proc/self/statm"); statm) {
    unsigned long long size = 0, resident = 0;
    // The first two numbers of statm are counts of pages: 2560 pages of 4096 bytes are 10485760
    // bytes.
    if (statm >> size >> resident && page > 0) {
      f.virtual_bytes = size * static_cast<unsigned long long>(page);
      f.resident_bytes = resident * static_cast<unsigned long long>(page);
    }
  }
  // The soft limit is the one that makes opening a descriptor fail, so that is the one to compare
  // open_fds with.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) f.max_fds = limit.rlim_cur;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      // Leaves out the "." and ".." entries; descriptors are named by their number.
      if (entry->d_name[0] != '.') ++f.open_fds;
    }
    closedir(dir);
    if (f.open_fds > 0) --f.open_fds;  // the descriptor of the listing itself
  }
  return f;
}

// Must come once per metric name and before its samples, as the text format wants it. The help
// text goes out unescaped, so it may hold no line feed or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

}  // namespace

namespace detail {
// Called by block() when the thread has no block yet, so once per counting thread. local_block is
// set last: if an allocation throws, it is still null and the thread's next count tries again.
Block* attach_thread() {
  auto block = std::make_unique<Block>();
  for (std::size_t i = 0; i < SERIES_COUNT; ++i) {
    // Relaxed stores are enough here: no other thread can reach the block until it is in the list,
    // and the mutex then makes the zeros visible to a scrape.
    block->up[i].store(0, std::memory_order_relaxed);
    block->down[i].store(0, std::memory_order_relaxed);
  }
  for (std::size_t h = 0; h < HISTOGRAM_COUNT; ++h) {
    for (auto& bucket : block->buckets[h]) bucket.store(0, std::memory_order_relaxed);
    block->sum_ns[h].store(0, std::memory_order_relaxed);
  }
  Block* raw = block.get();
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  b.all.push_back(std::move(block));
  local_block = raw;
  return raw;
}
}  // namespace detail

// Counts the duration in a single slot; render makes the buckets cumulative. A brokering of 7 ms
// exceeds 5 ms but not 10 ms and goes to slot 1, one of exactly 10 ms goes there too, and one of
// 12 s passes all 11 bounds and lands in slot 11.
void observe(Histogram h, std::chrono::nanoseconds d) {
  const auto i = static_cast<std::size_t>(h);
  const auto& limits = histograms()[i].limits;
  std::size_t bucket = 0;
  while (bucket < limits.size() && d > limits[bucket]) ++bucket;  // `le`: a bound holds what equals it
  detail::Block& b = detail::block();
  detail::bump(b.buckets[i][bucket], 1);
  // A zero or negative duration counts in the first bucket but adds nothing, since a negative
  // number cast to unsigned would add a huge amount to the sum.
  detail::bump(b.sum_ns[i], d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0);
}

// Compares the whole text, so it must be the very constant of the table; a text that matches no
// row is not counted at all.
void count_refusal(std::string_view text) {
  for (const RefusalSeries& r : refusal_table()) {
    if (r.text != text) continue;
    count(r.refusal);
    if (r.registration) count(*r.registration);
    return;
  }
}

// Looks at one series in all blocks. It takes the blocks' mutex, so it must not be called with
// that mutex held.
std::int64_t value(Series s) {
  const auto i = static_cast<std::size_t>(s);
  std::uint64_t up = 0, down = 0;
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  for (const auto& block : b.all) {
    up += block->up[i].load(std::memory_order_relaxed);
    down += block->down[i].load(std::memory_order_relaxed);
  }
  // A block can be read just before its thread counts up and another just after it counts the same
  // thing down, giving up 0 and down 1. The unsigned difference wraps, and the cast turns it into
  // -1 instead of a huge number.
  return static_cast<std::int64_t>(up - down);
}

namespace {

// Labels arrive as finished pairs joined by commas; the braces are added here, and left out when
// there are none.
void sample(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Puts the value between quotes as it is. Text that may hold a quote, backslash or line feed has
// to go through escaped() first, as the build strings in render do; the tables' own values need no
// escaping.
std::string label_pair(std::string_view label, std::string_view value) {
  std::string pair(label);
  pair += "=\"";
  pair += value;
  pair += '"';
  return pair;
}

// Nine significant digits: 1.5 stays "1.5", while larger numbers lose their tail or turn to
// exponent form, so it does not suit Unix times with fractions.
std::string decimal(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A label value as the text format wants it: backslash, quote and line feed escaped.
std::string escaped(std::string_view value) {
  std::string out;
  for (const char c : value) {
    // Only the backslash is added here and the character itself follows below: a"b becomes a\"b. A
    // line feed is replaced altogether, so it skips that last step.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

// Copies the sums first and builds the text afterwards. The result is not one instant: threads go
// on counting while the blocks are read, so related series can differ by a few events.
std::string render() {
  std::array<std::int64_t, SERIES_COUNT> sums{};
  std::array<std::array<std::uint64_t, MAX_BUCKETS + 1>, HISTOGRAM_COUNT> buckets{};
  std::array<std::uint64_t, HISTOGRAM_COUNT> sum_ns{};
  {
    // This scope ends the lock before any text is built or the online source is called, so a
    // thread attaching its block waits only for the summing.
    std::array<std::uint64_t, SERIES_COUNT> up{}, down{};
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    for (const auto& block : b.all) {
      for (std::size_t i = 0; i < SERIES_COUNT; ++i) {
        up[i] += block->up[i].load(std::memory_order_relaxed);
        down[i] += block->down[i].load(std::memory_order_relaxed);
      }
      for (std::size_t h = 0; h < HISTOGRAM_COUNT; ++h) {
        // Takes in the slots beyond a histogram's own bounds as well; observe never fills those
        // past the overflow slot, so they add 0.
        for (std::size_t k = 0; k <= MAX_BUCKETS; ++k) {
          buckets[h][k] += block->buckets[h][k].load(std::memory_order_relaxed);
        }
        sum_ns[h] += block->sum_ns[h].load(std::memory_order_relaxed);
      }
    }
    for (std::size_t i = 0; i < SERIES_COUNT; ++i) sums[i] = static_cast<std::int64_t>(up[i] - down[i]);
  }
  std::string out;
  out.reserve(8192);

  header(out, "zantvelk_build_info", "gauge", "The version of this server, and the commit it was built from.");
  std::string build_labels = label_pair("version", escaped(build::version()));
  build_labels += ',';
  build_labels += label_pair("revision", escaped(build::revision()));
  // The information is in the labels; the value is a constant 1.
  sample(out, "zantvelk_build_info", build_labels, "1");
  header(out, "zantvelk_accepting", "gauge", "1 while the server accepts connections (what /healthz reports).");
  sample(out, "zantvelk_accepting", "", serving_now.load(std::memory_order_relaxed) ? "1" : "0");
  std::int64_t online = 0;
  {
    OnlineSource& o = online_source();
    std::lock_guard lock(o.mutex);
    // The source runs with this mutex held, so it must not call set_velks_online_source, which
    // would lock the same mutex again.
    if (o.source) online = o.source();
  }
  header(out, "zantvelk_velks_online", "gauge", "Velks registered and online (entries of the registry).");
  sample(out, "zantvelk_velks_online", "", std::to_string(online));

  for (const Family& f : families()) {
    header(out, f.name, f.type == Type::counter ? "counter" : "gauge", f.help);
    const auto first = static_cast<std::size_t>(f.first);
    if (f.values.empty()) {
      sample(out, f.name, "", std::to_string(sums[first]));
      continue;
    }
    // With no second label the inner loop runs once, and the index below reduces to first + v.
    const std::size_t inner = f.values2.empty() ? 1 : f.values2.size();
    for (std::size_t v = 0; v < f.values.size(); ++v) {
      for (std::size_t w = 0; w < inner; ++w) {
        std::string labels = label_pair(f.label, f.values[v]);
        if (!f.values2.empty()) {
          labels += ',';
          labels += label_pair(f.label2, f.values2[w]);
        }
        // For zantvelk_relay_bytes_total inner is 2, so transport "tls" (v = 1) with direction
        // "down" (w = 1) reads first + 3, which is relay_bytes_tls_down.
        sample(out, f.name, labels, std::to_string(sums[first + v * inner + w]));
      }
    }
  }

  for (std::size_t h = 0; h < HISTOGRAM_COUNT; ++h) {
    const HistogramFamily& f = histograms()[h];
    header(out, f.name, "histogram", f.help);
    const std::string bucket = std::string(f.name) + "_bucket";
    // A Prometheus bucket includes the ones below it. Brokerings of 3 ms, 7 ms, 7 ms and 12 s give
    // 1 at le 0.005, 3 from 0.01 through 10, and 4 at +Inf.
    std::uint64_t cumulative = 0;
    for (std::size_t k = 0; k < f.bounds.size(); ++k) {
      cumulative += buckets[h][k];
      sample(out, bucket, label_pair("le", f.bounds[k]), std::to_string(cumulative));
    }
    // Whatever fell past the last bound sits in the slot after it.
    for (std::size_t k = f.bounds.size(); k <= MAX_BUCKETS; ++k) cumulative += buckets[h][k];
    sample(out, bucket, label_pair("le", "+Inf"), std::to_string(cumulative));
    sample(out, std::string(f.name) + "_sum", "", decimal(static_cast<double>(sum_ns[h]) / 1e9));
    // Uses the same number as the +Inf bucket, since the format requires the two to be equal; a
    // count kept separately could drift during a scrape.
    sample(out, std::string(f.name) + "_count", "", std::to_string(cumulative));
  }

  if (const auto expiry = certificate_expiry.load(std::memory_order_relaxed); expiry != NO_CERTIFICATE) {
    header(out, "zantvelk_tls_certificate_expiry_timestamp_seconds", "gauge",
           "When the certificate new TLS handshakes present expires, as Unix time.");
    sample(out, "zantvelk_tls_certificate_expiry_timestamp_seconds", "", std::to_string(expiry));
  }

  header(out, "zantvelk_log_lines_dropped_total", "counter", "Log lines dropped because the log queue was full.");
  sample(out, "zantvelk_log_lines_dropped_total", "", std::to_string(log::dropped_lines()));

  // Losses, failures and claims counted before the first link report are kept, and show once it
  // has come.
  if (const int linked = cluster_linked.load(std::memory_order_relaxed); linked >= 0) {
    header(out, "zantvelk_cluster_linked", "gauge", "1 while the node is linked to NATS and its registry bucket.");
    sample(out, "zantvelk_cluster_linked", "", std::to_string(linked));
    header(out, "zantvelk_cluster_link_losses_total", "counter", "Times the node lost its NATS link.");
    sample(out, "zantvelk_cluster_link_losses_total", "",
           std::to_string(cluster_link_losses.load(std::memory_order_relaxed)));
    header(out, "zantvelk_cluster_kv_failures_total", "counter",
           "Calls to the registry bucket that got no answer (NATS away, no stream leader, time-out), by operation.");
    for (std::size_t i = 0; i < std::size(KV_OPS); ++i) {
      out += "zantvelk_cluster_kv_failures_total{op=\"";
      out += KV_OPS[i];
      out += "\"} " + std::to_string(cluster_kv_failures[i].load(std::memory_order_relaxed)) + "\n";
    }
    header(out, "zantvelk_cluster_claims_waiting", "gauge",
           "Registrations waiting for the registry bucket before they are answered.");
    out += "zantvelk_cluster_claims_waiting " +
           std::to_string(cluster_claims_waiting.load(std::memory_order_relaxed)) + "\n";
    header(out, "zantvelk_cluster_claims_abandoned_total", "counter",
           "Registrations closed unanswered because the registry bucket did not answer in time.");
    out += "zantvelk_cluster_claims_abandoned_total " +
           std::to_string(cluster_claims_abandoned.load(std::memory_order_relaxed)) + "\n";
  }

  const ProcessFigures p = process_figures();
  char cpu[64];
  std::snprintf(cpu, sizeof cpu, "%.2f", p.cpu_seconds);
  header(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  sample(out, "process_cpu_seconds_total", "", cpu);
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", std::to_string(p.resident_bytes));
  header(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", std::to_string(p.virtual_bytes));
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", std::to_string(p.open_fds));
  header(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  sample(out, "process_max_fds", "", std::to_string(p.max_fds));
  // Computed at the first scrape and then kept, so a later step of the wall clock does not shift
  // the reported start and make the process look restarted.
  static const double started = process_start_time();
  char start[64];
  // Fixed notation keeps the fraction: decimal() would turn 1700000123.45 into 1.70000012e+09.
  std::snprintf(start, sizeof start, "%.2f", started);
  header(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", start);
  return out;
}

// Waits for a scrape that is calling the old source. Once this returns with an empty function, the
// old one is no longer running, so what it refers to may be destroyed.
void set_velks_online_source(std::function<std::int64_t()> source) {
  OnlineSource& o = online_source();
  std::lock_guard lock(o.mutex);
  o.source = std::move(source);
}

void set_certificate_expiry(std::optional<std::int64_t> unix_seconds) {
  certificate_expiry.store(unix_seconds ? *unix_seconds : NO_CERTIFICATE, std::memory_order_relaxed);
}

void set_serving(bool serving) { serving_now.store(serving, std::memory_order_relaxed); }

// Stores only 0 or 1, so after the first report the process counts as a cluster node until it
// ends.
void set_cluster_linked(bool linked) { cluster_linked.store(linked ? 1 : 0, std::memory_order_relaxed); }
// Only counts; it leaves cluster_linked as it is, so the caller has to report the lost link
// through set_cluster_linked(false) too.
void count_cluster_link_lost() { cluster_link_losses.fetch_add(1, std::memory_order_relaxed); }
bool serving() { return serving_now.load(std::memory_order_relaxed); }
void count_cluster_kv_failure(KvOp op) {
  cluster_kv_failures[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
}
// Every call with true needs one with false later, on whichever path the wait ends, or the gauge
// stays too high for good.
void cluster_claim_waiting(bool starts) {
  cluster_claims_waiting.fetch_add(starts ? 1 : -1, std::memory_order_relaxed);
}
void count_cluster_claim_abandoned() { cluster_claims_abandoned.fetch_add(1, std::memory_order_relaxed); }
bool ready() {
  const int linked = cluster_linked.load(std::memory_order_relaxed);
  // Only a reported 0 holds readiness back: a single server keeps -1 and is ready as soon as it
  // serves.
  return serving() && linked != 0;
}

}  // namespace zantvelk::metrics
