#include "server/ops/metrics.hpp"

#include <dirent.h>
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
#include "server/ops/event_log.hpp"

namespace zantvelk::metrics {
namespace {

// Blocks live for the whole process: a thread that ends leaves its counts in.
struct Blocks {
  std::mutex mutex;
  std::vector<std::unique_ptr<detail::Block>> all;
};

Blocks& blocks() {
  static Blocks* b = new Blocks;  // never destroyed: threads may count during exit
  return *b;
}

std::atomic<bool> serving_now{false};
std::atomic<int> cluster_linked{-1};  // -1: not a node of a cluster
std::atomic<std::uint64_t> cluster_link_losses{0};
// Rare events of a node's link (a failure is a time-out or an outage), so one
// shared atomic each is enough.
constexpr std::string_view KV_OPS[] = {"get", "create", "update", "delete"};
std::atomic<std::uint64_t> cluster_kv_failures[std::size(KV_OPS)]{};
std::atomic<std::int64_t> cluster_claims_waiting{0};
std::atomic<std::uint64_t> cluster_claims_abandoned{0};

enum class Type { counter, gauge };

struct Family {
  std::string_view name;
  Type type;
  std::string_view help;
  std::string_view label;  // empty: one series without labels
  Series first;
  std::vector<std::string_view> values;  // label values of first, first+1, ...
};

const std::vector<Family>& families() {
  static const std::vector<Family> table{
      {"zantvelk_velks_online", Type::gauge, "Velks registered and online.", "", Series::velks_online, {}},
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
      {"zantvelk_udp_sessions", Type::gauge, "UDP relay sessions known now.", "", Series::udp_sessions, {}},
      {"zantvelk_udp_datagrams_total", Type::counter, "UDP datagrams received, by what became of them.", "result",
       Series::udp_forwarded, {"forwarded", "dropped", "discovery", "joined"}},
      {"zantvelk_admission_refused_total", Type::counter, "TCP connections closed by an admission limit.", "limit",
       Series::admission_server, {"server", "address"}},
      {"zantvelk_tls_handshakes_total", Type::counter, "TLS handshakes by result.", "result", Series::tls_ok,
       {"ok", "failed", "timeout"}},
  };
  return table;
}

struct RefusalSeries {
  std::string_view text;
  Series refusal;
  std::optional<Series> registration;
};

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

// Process figures from /proc/self, as Prometheus's own client libraries give them.
struct ProcessFigures {
  double cpu_seconds = 0;
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
};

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
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
      }
      if (ticks > 0) f.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks);
    }
  }
  if (std::ifstream statm("/proc/self/statm"); statm) {
    unsigned long long size = 0, resident = 0;
    if (statm >> size >> resident && page > 0) f.resident_bytes = resident * static_cast<unsigned long long>(page);
  }
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++f.open_fds;
    }
    closedir(dir);
    if (f.open_fds > 0) --f.open_fds;  // the descriptor of the listing itself
  }
  return f;
}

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
Block* attach_thread() {
  auto block = std::make_unique<Block>();
  for (std::size_t i = 0; i < SERIES_COUNT; ++i) {
    block->up[i].store(0, std::memory_order_relaxed);
    block->down[i].store(0, std::memory_order_relaxed);
  }
  Block* raw = block.get();
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  b.all.push_back(std::move(block));
  local_block = raw;
  return raw;
}
}  // namespace detail

void count_refusal(std::string_view text) {
  for (const RefusalSeries& r : refusal_table()) {
    if (r.text != text) continue;
    count(r.refusal);
    if (r.registration) count(*r.registration);
    return;
  }
}

std::int64_t value(Series s) {
  const auto i = static_cast<std::size_t>(s);
  std::uint64_t up = 0, down = 0;
  Blocks& b = blocks();
  std::lock_guard lock(b.mutex);
  for (const auto& block : b.all) {
    up += block->up[i].load(std::memory_order_relaxed);
    down += block->down[i].load(std::memory_order_relaxed);
  }
  return static_cast<std::int64_t>(up - down);
}

std::string render() {
  std::array<std::int64_t, SERIES_COUNT> sums{};
  {
    std::array<std::uint64_t, SERIES_COUNT> up{}, down{};
    Blocks& b = blocks();
    std::lock_guard lock(b.mutex);
    for (const auto& block : b.all) {
      for (std::size_t i = 0; i < SERIES_COUNT; ++i) {
        up[i] += block->up[i].load(std::memory_order_relaxed);
        down[i] += block->down[i].load(std::memory_order_relaxed);
      }
    }
    for (std::size_t i = 0; i < SERIES_COUNT; ++i) sums[i] = static_cast<std::int64_t>(up[i] - down[i]);
  }
  std::string out;
  out.reserve(4096);
  for (const Family& f : families()) {
    header(out, f.name, f.type == Type::counter ? "counter" : "gauge", f.help);
    const auto first = static_cast<std::size_t>(f.first);
    if (f.values.empty()) {
      out += f.name;
      out += ' ';
      out += std::to_string(sums[first]);
      out += '\n';
      continue;
    }
    for (std::size_t v = 0; v < f.values.size(); ++v) {
      out += f.name;
      out += '{';
      out += f.label;
      out += "=\"";
      out += f.values[v];
      out += "\"} ";
      out += std::to_string(sums[first + v]);
      out += '\n';
    }
  }
  header(out, "zantvelk_log_lines_dropped_total", "counter", "Log lines dropped because the log queue was full.");
  out += "zantvelk_log_lines_dropped_total " + std::to_string(log::dropped_lines()) + "\n";

  if (const int linked = cluster_linked.load(std::memory_order_relaxed); linked >= 0) {
    header(out, "zantvelk_cluster_linked", "gauge", "1 while the node is linked to NATS and its registry bucket.");
    out += "zantvelk_cluster_linked " + std::to_string(linked) + "\n";
    header(out, "zantvelk_cluster_link_losses_total", "counter", "Times the node lost its NATS link.");
    out += "zantvelk_cluster_link_losses_total " +
           std::to_string(cluster_link_losses.load(std::memory_order_relaxed)) + "\n";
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
  out += "process_cpu_seconds_total ";
  out += cpu;
  out += '\n';
  header(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += "process_resident_memory_bytes " + std::to_string(p.resident_bytes) + "\n";
  header(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += "process_open_fds " + std::to_string(p.open_fds) + "\n";
  return out;
}

void set_serving(bool serving) { serving_now.store(serving, std::memory_order_relaxed); }

void set_cluster_linked(bool linked) { cluster_linked.store(linked ? 1 : 0, std::memory_order_relaxed); }
void count_cluster_link_lost() { cluster_link_losses.fetch_add(1, std::memory_order_relaxed); }
bool serving() { return serving_now.load(std::memory_order_relaxed); }
void count_cluster_kv_failure(KvOp op) {
  cluster_kv_failures[static_cast<std::size_t>(op)].fetch_add(1, std::memory_order_relaxed);
}
void cluster_claim_waiting(bool starts) {
  cluster_claims_waiting.fetch_add(starts ? 1 : -1, std::memory_order_relaxed);
}
void count_cluster_claim_abandoned() { cluster_claims_abandoned.fetch_add(1, std::memory_order_relaxed); }
bool ready() {
  const int linked = cluster_linked.load(std::memory_order_relaxed);
  return serving() && linked != 0;
}

}  // namespace zantvelk::metrics
