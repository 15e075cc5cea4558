#pragma once
// The one shared server state. Sessions meet only here: the registry of online
// Velks, the hand-overs waiting under session tokens, the UDP relay grants and the
// per-address connection counts, all behind one lock (the grants table has a lock
// of its own, always taken after this one).
//
// Every operation locks, does its work without waiting on anything and unlocks
// before it returns; nothing is sent or written while the lock is held.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/ip/address.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "server/state/hand_over.hpp"
#include "server/state/outbound_queue.hpp"
#include "server/config/timeouts.hpp"
#include "server/state/registration_replay.hpp"
#include "server/state/request_rate.hpp"
#include "server/state/udp_relay_grants.hpp"

namespace zantvelk {

// The two texts of a target's CandidateReport, on their way to the brokering session.
struct CandidateTexts {
  std::string candidate_a;
  std::string candidate_b;
};

// A relay's second connection on its way to the requester's session.
struct RelayJoiner {
  ClientStream stream;
  // A link from the node the joiner talks to, not the joiner itself: a relay
  // that fails resets it, so that node's relay fails too and closes its Velk.
  bool from_other_node = false;
};

struct PresenceEntry {
  OutboundSender queue;  // the only long-lived sending handle of the session's queue
  std::uint64_t generation = 0;
  PublicKey public_key{};
};

// An IP address without port, as the per-address connection table keys it.
struct IpKey {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static IpKey of(const asio::ip::address& a);
  bool operator==(const IpKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const IpKey& k) {
    return H::combine(std::move(h), k.v6, k.bytes);
  }
};

// The default of ServerState::frame_budget: room for 512 frames of the largest
// body at once.
inline constexpr std::size_t FRAME_BUDGET_BYTES = 64 * 1024 * 1024;

struct Registered {
  std::uint64_t generation;
  // The generation of a session still connected whose entry this one took (the
  // same key registered again elsewhere); 0: none.
  std::uint64_t displaced = 0;
};
struct Conflict {};
struct Replayed {};

// The size of the replay table (tests shrink it).
struct ReplayLimits {
  std::size_t capacity = REGISTRATION_REPLAY_CAPACITY;
  std::size_t buckets = REGISTRATION_REPLAY_BUCKETS;
};

// Sizes of the tables, for tests and diagnostics.
struct StateSnapshot {
  std::size_t registry = 0;
  std::size_t pending_answers = 0;
  std::size_t pending_relays = 0;
  std::size_t connections_per_ip = 0;
  std::size_t live_connections = 0;  // sum of the per-address counts
  std::size_t udp_relay_grants = 0;
  std::size_t senders_waiting = 0;  // sends into registered Velks' full queues
};

class ServerState {
 public:
  explicit ServerState(std::optional<std::string> relay_key, Timeouts timeouts = {}, ReplayLimits replay = {});

  // The time limits every session of this server uses; fixed at start-up.
  const Timeouts timeouts;

  // The newest registration timestamp accepted per Velk ID and key. It has a
  // lock of its own, taken alone or around the state lock (register_signed),
  // never inside it.
  RegistrationReplay registration_replay;

  // Bytes all sessions together may hold in partly received frames; a session
  // whose frame would pass it is closed. Tests may lower the limit.
  FrameBudget frame_budget{FRAME_BUDGET_BYTES};

  // What brokerings and wakes cost their sender and their target; locked on
  // its own and never together with the state lock. Tests may change the limits.
  RequestRate request_rate;

  // --- relay access key --------------------------------------------------------
  // The key check: accepted when no key is configured or the presented one matches.
  bool relay_key_accepted(std::string_view presented);

  // --- registry ------------------------------------------------------------------
  // `register`: the new entry wins unless a live session holds the ID under another key.
  std::variant<Registered, Conflict> register_velk(VelkId id, const PublicKey& key, OutboundSender queue);
  // `register` for a Register whose timestamp and proof have been checked: the
  // replay rule (a timestamp is spent once, see RegistrationReplay) before the
  // conflict rule, then the entry and the timestamp written, in one step. So
  // two copies of one message racing each other cannot both pass, and a
  // registration the registry refuses spends no timestamp. `wall_now` is the
  // wall clock in seconds since the epoch, `now` the monotonic clock.
  std::variant<Registered, Conflict, Replayed> register_signed(VelkId id, const PublicKey& key,
                                                               std::uint64_t timestamp, std::uint64_t wall_now,
                                                               MonoClock::time_point now, OutboundSender queue);
  // Removes the entry only when it is still the one that `generation` wrote.
  void unregister(VelkId id, std::uint64_t generation);
  // Ends the registered session of `generation`, if its entry is still there.
  void end_registration(VelkId id, std::uint64_t generation);
  std::optional<OutboundSender> queue_for(VelkId id);
  std::vector<VelkId> online_subset(const std::vector<VelkId>& ids);
  // Entries of the registry: the Velks online at this server.
  std::size_t registry_size();

  // --- brokering -----------------------------------------------------------------
  // Step 3 of a brokering, under one lock: the target's queue (or nothing, and
  // nothing stored), the answer hand-over stored under `token`, and the UDP grant
  // set to `now`.
  std::optional<OutboundSender> begin_brokering(VelkId target, const SessionToken& token,
                                                HandOverSender<CandidateTexts> answer,
                                                MonoClock::time_point now);
  // Step 3 for a target on another node of the cluster: the answer hand-over
  // stored and the UDP grant set, with no local registry entry to look up.
  void begin_remote_brokering(const SessionToken& token, HandOverSender<CandidateTexts> answer,
                              MonoClock::time_point now);
  // A grant issued by another node of the cluster.
  void grant_udp_relay(const SessionToken& token, MonoClock::time_point now);
  // Takes the waiting answer hand-over for `token`, if any.
  std::optional<HandOverSender<CandidateTexts>> take_pending_answer(const SessionToken& token);
  void remove_pending_answer(const SessionToken& token);

  // --- relay pairing -------------------------------------------------------------
  void put_pending_relay(const SessionToken& token, HandOverSender<RelayJoiner> sender);
  std::optional<HandOverSender<RelayJoiner>> take_pending_relay(const SessionToken& token);
  void remove_pending_relay(const SessionToken& token);

  // --- admission -----------------------------------------------------------------
  // Adds one to the address's count unless it already holds `limit`.
  bool admit_address(const IpKey& ip, std::size_t limit);
  void release_address(const IpKey& ip);

  // The handle the UDP service shares.
  UdpRelayGrantsHandle udp_relay_grants();

  StateSnapshot snapshot();

 private:
  using Registry = absl::flat_hash_map<VelkId, PresenceEntry>;
  // Under the lock: whether the entry at `it` blocks `key` (a live session under
  // another key); and the entry written, with its generation and the one it displaced.
  bool held_by_other_key(Registry::iterator it, const PublicKey& key);
  Registered write_entry(Registry::iterator it, VelkId id, const PublicKey& key, OutboundSender queue,
                         OutboundSender& replaced);

  std::mutex mutex_;
  const std::optional<std::string> relay_key_;
  Registry registry_;
  absl::flat_hash_map<SessionToken, HandOverSender<CandidateTexts>> pending_answers_;
  absl::flat_hash_map<SessionToken, HandOverSender<RelayJoiner>> pending_relays_;
  UdpRelayGrantsHandle udp_relay_grants_;
  absl::flat_hash_map<IpKey, std::uint32_t> connections_per_ip_;
  std::uint64_t next_generation_ = 1;
};

// A single server remembers nothing of its previous run, so from its start,
// `started_wall` in seconds since the epoch, it refuses every registration
// signed more than a second before it (the second allows for the rounding of
// the clocks); a Velk signs afresh for each attempt, so only a copy is refused.
// A node of a cluster does without: the registry bucket keeps the timestamps
// across restarts.
inline void refuse_registrations_before_start(ServerState& state, std::uint64_t started_wall) {
  state.registration_replay.refuse_before(started_wall > 0 ? started_wall - 1 : 0);
}

// Gives back a connection's per-address count when destroyed.
class IpSlotGuard {
 public:
  IpSlotGuard(std::shared_ptr<ServerState> state, IpKey ip) : state_(std::move(state)), ip_(ip) {}
  ~IpSlotGuard() {
    if (state_) state_->release_address(ip_);
  }
  IpSlotGuard(IpSlotGuard&& o) noexcept : state_(std::move(o.state_)), ip_(o.ip_) {}
  IpSlotGuard(const IpSlotGuard&) = delete;
  IpSlotGuard& operator=(const IpSlotGuard&) = delete;

 private:
  std::shared_ptr<ServerState> state_;
  IpKey ip_;
};

}  // namespace zantvelk
