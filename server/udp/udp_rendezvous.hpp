#pragma once
// What the UDP service decides for each received datagram: NAT discovery
// replies, admission of relay members by granted token, forwarding between the
// two members of a session, and the expiry of idle sessions and old grants.
// No I/O and no clock of its own: the caller passes the monotonic time, so every
// time rule can be driven to its exact boundary. What it decided is told to a
// UdpObserver (the operator's log and metrics), which decides nothing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include <absl/container/flat_hash_map.h>

#include "proto/datagram.hpp"
#include "server/state/udp_relay_grants.hpp"
#include "server/udp/own_addresses.hpp"
#include "server/udp/udp_observer.hpp"

namespace zantvelk {

using namespace std::chrono_literals;

inline constexpr std::size_t UDP_RECEIVE_BUFFER_LEN = 65536;
inline constexpr std::size_t MAX_UDP_SESSIONS = 50000;
inline constexpr std::uint64_t UDP_PURGE_INTERVAL = 256;                     // datagrams
inline constexpr MonoClock::duration UDP_SESSION_IDLE_LIMIT = 120s;          // at a periodic purge
inline constexpr MonoClock::duration UDP_SESSION_PRESSURE_IDLE_LIMIT = 30s;  // when the table is full
// Sessions one source may have created and still hold: a sixteenth of the
// table, so that one address (or a few) cannot deny the relay to everyone.
inline constexpr std::size_t UDP_SESSIONS_PER_SOURCE = MAX_UDP_SESSIONS / 16;

// How old `since` is at `now`; a reading earlier than `since` counts as 0.
inline MonoClock::duration age_at(MonoClock::time_point since, MonoClock::time_point now) {
  return now > since ? now - since : MonoClock::duration::zero();
}

// What a session's creator is counted as: the IP of an IPv4 sender (also when
// it comes IPv4-mapped on an IPv6 socket), the /64 prefix of an IPv6 sender,
// which is what one subscriber is given.
struct UdpSource {
  bool v6 = false;
  std::array<std::uint8_t, 8> bytes{};  // IPv4 in the first four

  static UdpSource of(const SocketAddress& address);
  bool operator==(const UdpSource&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const UdpSource& s) {
    return H::combine(std::move(h), s.v6, s.bytes);
  }
};

// One relay session; its token is the key it is stored under.
struct UdpSession {
  std::optional<SocketAddress> peer_a;  // an empty slot equals no address
  // On a node of a cluster, token_hash of the session's token: what the other
  // nodes know it by (kept to spare a digest per datagram that crosses).
  std::optional<SessionToken> bus_name;
  std::optional<SocketAddress> peer_b;
  // Renewed by every UdpJoin and UdpData of a member, and only of a member.
  MonoClock::time_point last_seen;
  // Who created the session (its first member); the session counts against
  // that source's share.
  UdpSource creator;
  // Whether a member, here or on another node, is another source than the
  // creator, and when such a partner last sent anything. A session no partner
  // keeps alive (one member, or only its creator's datagrams) goes first when
  // the table is full.
  bool b_is_partner = false;
  std::optional<MonoClock::time_point> partner_seen;
};

// The members of a session that talk to other nodes, as those nodes announced
// them: where the datagrams of a member here go (the node of the newest
// announcement), the only nodes they are taken from, and what makes a third
// address a third member on every node.
struct RemoteMember {
  SocketAddress node;  // that node's UDP socket on its node address
  MonoClock::time_point last_seen;
  struct Far {
    SocketAddress node;
    SocketAddress member;  // the member's address as that node sees it
  };
  // At most two, the newest last: a session never has more than two members.
  std::array<std::optional<Far>, 2> far{};
  bool from_node(const SocketAddress& source) const {
    for (const auto& f : far) {
      if (f && f->node == source) return true;
    }
    return false;
  }
};

// Room for the largest datagram the server builds itself.
using UdpReplyBuffer = std::array<std::uint8_t, MAX_DISCOVER_REPLY_LEN>;

// One datagram to send. `bytes` views either the received datagram (a forwarded
// payload) or the caller's reply buffer, so it is valid while both are.
struct UdpSend {
  SocketAddress destination;
  std::span<const std::uint8_t> bytes;
  bool to_node = false;  // leaves from the node socket, to another node
};

// True when `payload` is itself one of our datagrams: relayed on, it would be
// taken by a server of this kind as a datagram of its own.
inline bool is_our_datagram(std::span<const std::uint8_t> payload) {
  return payload.size() >= DATAGRAM_MAGIC.size() &&
         std::equal(DATAGRAM_MAGIC.begin(), DATAGRAM_MAGIC.end(), payload.begin());
}

class UdpRendezvous {
 public:
  // `own`: the addresses of the server's own UDP socket, which never become
  // session members.
  explicit UdpRendezvous(UdpRelayGrantsHandle grants, OwnAddresses own = {},
                         UdpObserver& observer = UdpObserver::none())
      : grants_(std::move(grants)), own_(std::move(own)), observer_(&observer) {}

  // Handles one datagram received without error from `source` at `now`, and
  // returns what to send, if anything. Every call counts towards the periodic
  // purge, malformed datagrams included. Allocates only when it inserts a session.
  std::optional<UdpSend> handle_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                         MonoClock::time_point now, UdpReplyBuffer& reply);

  // --- sessions whose members talk to different nodes of a cluster ------------
  // `node_own`: the addresses of this node's node socket (never a remote
  // member either); `announce` is called when a member is newly placed here,
  // so that the other nodes learn where to send its partner's datagrams.
  void link_nodes(OwnAddresses node_own, std::function<void(const SessionToken&, const SocketAddress&)> announce) {
    node_own_ = std::move(node_own);
    announce_ = std::move(announce);
  }
  // The node socket of another node: never a member here, the only kind of
  // address a remote member may name. At most MAX_NODE_ADDRESSES are kept.
  void add_node_address(const SocketAddress& node);
  static constexpr std::size_t MAX_NODE_ADDRESSES = 4096;
  // Another node, at `node`, has placed `member` in a session, named by
  // token_hash(token): the nodes never tell each other tokens.
  void add_remote_member(const SessionToken& name, const SocketAddress& node, const SocketAddress& member,
                         MonoClock::time_point now);
  // A datagram on the node socket: a UdpData from the node that announced its
  // token, whose payload goes to the one member here.
  std::optional<UdpSend> handle_node_datagram(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                                              MonoClock::time_point now);
  const absl::flat_hash_map<SessionToken, RemoteMember>& remote_members() const { return remote_members_; }

  const absl::flat_hash_map<SessionToken, UdpSession>& udp_sessions() const { return udp_sessions_; }
  std::uint64_t datagram_count() const { return datagram_count_; }
  // Sessions `source` created that are held now.
  std::size_t sessions_of(const UdpSource& source) const;

 private:
  using Sessions = absl::flat_hash_map<SessionToken, UdpSession>;
  void periodic_purge(MonoClock::time_point now);
  bool is_node_address(const SocketAddress& a) const;
  void remove_sessions_idle_for(MonoClock::duration limit, MonoClock::time_point now);
  // When the table is full: first what has been idle for the pressure limit;
  // if that frees nothing, every session no partner has kept alive for that
  // long. Skipped while nothing can have become removable since the last
  // attempt that freed nothing.
  void make_room(MonoClock::time_point now);
  // The bookkeeping of a session being removed: its creator's share, the gauge, the log.
  void forget(const SessionToken& token, const UdpSession& session, MonoClock::time_point now);
  bool grant_is_valid(const SessionToken& token, MonoClock::time_point now);
  std::optional<UdpSend> on_join(const SessionToken& token, const SocketAddress& source, MonoClock::time_point now,
                                 UdpReplyBuffer& reply);
  std::optional<UdpSend> on_data(const SessionToken& token, std::span<const std::uint8_t> datagram,
                                 const SocketAddress& source, MonoClock::time_point now);
  std::optional<UdpSend> to_far_node(UdpSession& session, const SessionToken& token,
                                     std::span<const std::uint8_t> datagram, MonoClock::time_point now);
  // What the other nodes know `session` of `token` by.
  const SessionToken& bus_name_of(UdpSession& session, const SessionToken& token);

  UdpRelayGrantsHandle grants_;
  OwnAddresses own_;
  UdpObserver* observer_;
  Sessions udp_sessions_;
  absl::flat_hash_map<UdpSource, std::uint32_t> sessions_per_source_;
  // A full table had nothing to remove before this time (see make_room); a new
  // session, which has no partner yet, clears it.
  std::optional<MonoClock::time_point> no_room_before_;
  std::uint64_t datagram_count_ = 0;  // wraps
  OwnAddresses node_own_;
  std::function<void(const SessionToken&, const SocketAddress&)> announce_;
  absl::flat_hash_map<SessionToken, RemoteMember> remote_members_;
  std::vector<SocketAddress> node_addresses_;  // of the other nodes, few: searched in order
};

}  // namespace zantvelk
