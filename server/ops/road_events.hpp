#pragma once
// What the roads tell the operator: each event's log line and counters in one
// place, so that a road says it in one line. Off (no ZANTVELK_LOG), a record
// costs its counters and a branch; the peer's address is asked for only when
// the line will be written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "proto/session_token.hpp"
#include "server/net/client_stream.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/relay/relay_copy.hpp"

namespace zantvelk::road_events {

using Clock = std::chrono::steady_clock;

// The peer of a connection, or the unspecified address when it is gone.
boost::asio::ip::tcp::endpoint peer_of(ClientStream& stream);

// A refusal about to be written: zantvelk_refusals_total (and the registration
// result for the texts only registrations draw) and a `refused` line.
void refused(ClientStream& stream, std::string_view text);

// A brokering or a wake over its sender's or its target's rate, answered as
// unreachable: zantvelk_rate_limited_total and a summarised log line.
enum class Limited { connect, wake };
void rate_limited(const ClientStream& stream, Limited what);

// Why a registered session ended: its stream ended, failed or carried a bad
// frame; its idle window ran out; a write to it failed; a graceful stop.
enum class Ending { closed, timed_out, write_failed, stopped };
std::string_view ending_name(Ending e);

// A registered Velk, from its RegisterAck to the end of its loop.
class Registration {
 public:
  Registration(ClientStream& stream, VelkId id, std::uint64_t generation);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void ended(Ending why) { ending_ = why; }

 private:
  VelkId id_;
  std::uint64_t generation_;
  boost::asio::ip::tcp::endpoint peer_;
  Clock::time_point since_ = Clock::now();
  Ending ending_ = Ending::closed;
};

// One brokering, from the ConnectRequest to the requester's PeerCandidates (or
// the way it left before). Its outcome is `abandoned` unless told otherwise.
class Brokering {
 public:
  Brokering(ClientStream& stream, VelkId target, const SessionToken& token);
  ~Brokering();
  Brokering(const Brokering&) = delete;
  Brokering& operator=(const Brokering&) = delete;
  void outcome(metrics::Series s) { outcome_ = s; }
  // Counts and writes it now (before a relay that may follow); once only.
  void finish();

 private:
  bool finished_ = false;
  VelkId target_;
  const SessionToken& token_;
  boost::asio::ip::tcp::endpoint peer_;
  Clock::time_point since_ = Clock::now();
  metrics::Series outcome_ = metrics::Series::brokering_abandoned;
};

// A relay in flight: zantvelk_relays_active while it lives, its bytes in
// zantvelk_relayed_bytes_total and zantvelk_relay_bytes_total as they pass (as
// its meter), the start and end lines tied by the token's tag, and at its end
// zantvelk_relays_total.
class Relay final : public RelayMeter {
 public:
  Relay(ClientStream& requester, ClientStream& joiner, const SessionToken& token);
  ~Relay();
  // Per chunk, on the relay's worker: two counters of that thread's block, and
  // the relay's own count, which a stop may read from another thread.
  void relayed(RelayDirection direction, std::size_t bytes) override {
    const bool up = direction == RelayDirection::up;
    metrics::add(total_, bytes);
    metrics::add(up ? up_ : down_, bytes);
    metrics::detail::bump(up ? bytes_up_ : bytes_down_, bytes);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // What the relay moved and how it ended; without this call it counts as failed.
  void ended(const RelayOutcome& outcome) { outcome_ = outcome; }

 private:
  const SessionToken& token_;
  bool tls_;
  metrics::Series total_, up_, down_;
  Clock::time_point since_ = Clock::now();
  RelayOutcome outcome_{0, 0, boost::asio::error::operation_aborted};
  std::atomic<std::uint64_t> bytes_up_{0};
  std::atomic<std::uint64_t> bytes_down_{0};
  bool listed_ = false;  // among the relays a stop that cuts them writes a line for
  metrics::GaugeHold active_{metrics::Series::relays_active};

  friend void log_cut_relays();
};

// A stop's grace is over and the process ends: a `relay_ended reason=cut` line,
// with the bytes so far, for every relay still running.
void log_cut_relays();


}  // namespace zantvelk::road_events
