#pragma once
// What the roads tell whoever watches them, in their own words: a refusal, a
// registered Velk from its RegisterAck to the end of its loop, a brokering and
// how it came out, a relay and what it moved. The operator's event log and
// metrics subscribe (ops/); a road never waits on them, and nothing a road
// does depends on them.
//
// Each watched thing is a record in the road's frame that reports its start
// when made and its end when destroyed, on every way out.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "proto/frame_budget.hpp"
#include "proto/foreign_protocol.hpp"
#include "proto/packet.hpp"
#include "proto/session_token.hpp"
#include "server/net/client_stream.hpp"
#include "server/relay/relay_copy.hpp"

namespace zantvelk {

class RoadObserver;

// What a request over its sender's or its target's rate was.
enum class RateLimited { brokering, wake };

// A refusal as the road that writes it knows it: its text, the road, and the
// Velk IDs the first message named.
struct Refusal {
  enum class Road { none, registration, brokering, relay_request, relay_join, presence, wake };
  std::string_view text;
  Road road = Road::none;
  std::optional<VelkId> velk;    // the ID a Register claimed (not yet proved)
  std::optional<VelkId> target;  // the Velk a ConnectRequest asked for, a WakeRequest's helper
};

// What a WakeRequest came to, as its WakeResult says.
enum class WakeOutcome { forwarded, helper_offline, helper_unreachable, rate_limited };

// A registered Velk, from its RegisterAck to the end of its loop.
class Registration {
 public:
  // Why the loop ended: the stream ended, failed or carried a bad frame; the
  // idle window ran out; a write to it failed; a graceful stop ended it.
  enum Ending { closed, timed_out, write_failed, stopped };

  Registration(RoadObserver& observer, const ClientStream& stream, VelkId id, std::uint64_t generation);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void ended(Ending why) { ending = why; }

  // In this order so that the record, which lives as long as the Velk is
  // online, packs without holes.
  const VelkId id;
  Ending ending = closed;
  const std::uint64_t generation;
  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  // The Velk's address, for an observer that asked for it when it was told of the start.
  boost::asio::ip::tcp::endpoint peer;

 private:
  RoadObserver& observer_;
};

// One brokering, from the ConnectRequest to the requester's PeerCandidates (or
// the way it left before). Its outcome is `abandoned` unless told otherwise.
class Brokering {
 public:
  enum Outcome {
    answered,            // the target's candidates reached the requester
    unanswered,          // the target sent none in time: empty texts went out
    target_offline,
    target_unreachable,
    abandoned,           // the requester left or a write failed
  };

  Brokering(RoadObserver& observer, const ClientStream& stream, VelkId target, const SessionToken& token);
  ~Brokering() { finish(); }
  Brokering(const Brokering&) = delete;
  Brokering& operator=(const Brokering&) = delete;
  void outcome(Outcome o) { result = o; }
  // Reports it now (before a relay that may follow); once only.
  void finish();

  const VelkId target;
  const SessionToken& token;
  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  Outcome result = abandoned;
  boost::asio::ip::tcp::endpoint peer;  // the requester's, when the observer asked for it

 private:
  RoadObserver& observer_;
  bool finished_ = false;
};

// A relay in flight, from both RelayReady messages to the end of the copy. It
// is the relay engine's meter too: the bytes are told as they pass, which a
// relay running for hours needs.
class Relay final : public RelayMeter {
 public:
  Relay(RoadObserver& observer, const ClientStream& requester, const ClientStream& joiner, const SessionToken& token);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  // Per chunk, on the relay's worker; cheap, and it never waits.
  void relayed(RelayDirection direction, std::size_t bytes) override;
  // What passed so far, each way.
  std::uint64_t so_far(RelayDirection direction) const {
    return (direction == RelayDirection::up ? up_so_far_ : down_so_far_).load(std::memory_order_relaxed);
  }
  // What it moved each way and its first error; without this call it counts as failed.
  void ended(std::uint64_t bytes_up, std::uint64_t bytes_down, boost::system::error_code error) {
    up = bytes_up;
    down = bytes_down;
    failure = error;
  }

  const SessionToken& token;
  const bool tls;
  const std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  std::uint64_t up = 0;    // requester to joiner
  std::uint64_t down = 0;  // joiner to requester
  boost::system::error_code failure = boost::asio::error::operation_aborted;

 private:
  RoadObserver& observer_;
  // Written only on the relay's worker.
  std::atomic<std::uint64_t> up_so_far_{0};
  std::atomic<std::uint64_t> down_so_far_{0};
};

class RoadObserver {
 public:
  virtual ~RoadObserver() = default;

  // A refusal about to be written on `stream`.
  virtual void refused(const ClientStream& stream, const Refusal& refusal) = 0;
  // A plain connection's first bytes were another protocol (the session ends
  // as for any frame refused at its prefix).
  virtual void foreign_protocol(const ClientStream& stream, ForeignProtocol protocol) = 0;
  // A registration took the entry of a session still connected under the same
  // key (`displaced` and `by` are their generations); that one is no longer
  // reachable, though it stays connected until it leaves.
  virtual void registration_replaced(VelkId id, std::uint64_t displaced, std::uint64_t by) = 0;
  // A presence query answered: `online` of the `asked` IDs are online.
  virtual void presence_answered(std::size_t asked, std::size_t online) = 0;
  virtual void wake_answered(WakeOutcome outcome) = 0;
  // A brokering or a wake over its sender's or its target's rate, answered as
  // one whose target can take no message.
  virtual void rate_limited(const ClientStream& stream, RateLimited what) = 0;
  // The frame budget closes `stream`, for `why` (its peer is still known).
  virtual void frame_budget_closed(const ClientStream& stream, FrameBudget::Stop why) = 0;
  // Starts: the stream is passed for what the observer wants of it (its peer,
  // kept in the record's `peer`).
  virtual void registered(Registration& registration, const ClientStream& stream) = 0;
  virtual void registration_ended(const Registration& registration) = 0;
  virtual void brokering_started(Brokering& brokering, const ClientStream& requester) = 0;
  virtual void brokering_ended(const Brokering& brokering) = 0;
  virtual void relay_started(Relay& relay, const ClientStream& requester, const ClientStream& joiner) = 0;
  // Bytes of a running relay, as they pass (on its worker, per chunk).
  virtual void relay_bytes(const Relay& relay, RelayDirection direction, std::size_t bytes) = 0;
  virtual void relay_ended(const Relay& relay) = 0;

  // One that watches nothing.
  static RoadObserver& none();
};

}  // namespace zantvelk
