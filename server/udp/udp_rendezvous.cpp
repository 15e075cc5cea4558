#include "server/udp/udp_rendezvous.hpp"

#include <algorithm>

#include "proto/token_hash.hpp"

namespace zantvelk {

namespace {

class NoUdpObserver final : public UdpObserver {
 public:
  void datagram(UdpOutcome, std::size_t) override {}
  void forwarded_from_node(std::size_t) override {}
  void session_opened(const SessionToken&, const SocketAddress&) override {}
  void session_expired(const SessionToken&, MonoClock::duration) override {}
};

}  // namespace

UdpObserver& UdpObserver::none() {
  static NoUdpObserver observer;
  return observer;
}

UdpSource UdpSource::of(const SocketAddress& address) {
  UdpSource s;
  const auto ip = address.address_bytes();
  if (address.is_v4()) {
    std::copy(ip.begin(), ip.end(), s.bytes.begin());
    return s;
  }
  // ::ffff:a.b.c.d is an IPv4 sender seen through an IPv6 socket.
  constexpr std::array<std::uint8_t, 12> MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(MAPPED.begin(), MAPPED.end(), ip.begin())) {
    std::copy(ip.begin() + 12, ip.end(), s.bytes.begin());
    return s;
  }
  s.v6 = true;
  std::copy(ip.begin(), ip.begin() + 8, s.bytes.begin());
  return s;
}

std::size_t UdpRendezvous::sessions_of(const UdpSource& source) const {
  const auto it = sessions_per_source_.find(source);
  return it == sessions_per_source_.end() ? 0 : it->second;
}

std::optional<UdpSend> UdpRendezvous::handle_datagram(std::span<const std::uint8_t> datagram,
                                                      const SocketAddress& source, MonoClock::time_point now,
                                                      UdpReplyBuffer& reply) {
  // Expiry rides on the traffic itself: every 256th datagram, whatever it holds,
  // pays for one pass before it is looked at.
  if (++datagram_count_ % UDP_PURGE_INTERVAL == 0) periodic_purge(now);

  const auto parsed = parse_datagram(datagram);
  std::optional<UdpSend> send;
  UdpOutcome outcome = UdpOutcome::dropped;
  std::size_t forwarded = 0;
  if (parsed) {
    switch (parsed->type) {
      case DatagramType::UdpDiscover:
        // Open to anybody: no grant, no session.
        send = UdpSend{source, build_discover_reply(parsed->token, source, reply)};
        outcome = UdpOutcome::discovery;
        break;
      case DatagramType::UdpJoin:
        send = on_join(parsed->token, source, now, reply);
        if (send) outcome = UdpOutcome::joined;
        break;
      case DatagramType::UdpData:
        send = on_data(parsed->token, datagram, source, now);
        if (send) {
          outcome = UdpOutcome::forwarded;
          forwarded = send->bytes.size();
        }
        break;
      default:
        break;  // parse_datagram accepts nothing else
    }
  }
  observer_->datagram(outcome, forwarded);
  return send;
}

void UdpRendezvous::periodic_purge(MonoClock::time_point now) {
  remove_sessions_idle_for(UDP_SESSION_IDLE_LIMIT, now);
  if (!remote_members_.empty()) {
    absl::erase_if(remote_members_, [now](const auto& r) { return age_at(r.second.last_seen, now) >= UDP_SESSION_IDLE_LIMIT; });
  }
  grants_->purge_expired(now);  // walks only what has expired
}

void UdpRendezvous::remove_sessions_idle_for(MonoClock::duration limit, MonoClock::time_point now) {
  absl::erase_if(udp_sessions_, [this, limit, now](const auto& session) {
    if (age_at(session.second.last_seen, now) < limit) return false;
    forget(session.first, session.second, now);
    return true;
  });
}

void UdpRendezvous::make_room(MonoClock::time_point now) {
  if (no_room_before_ && now < *no_room_before_) return;
  remove_sessions_idle_for(UDP_SESSION_PRESSURE_IDLE_LIMIT, now);
  if (udp_sessions_.size() < MAX_UDP_SESSIONS) return;
  // Nothing was idle. What no partner keeps alive goes next: a session with
  // one member, or one renewed only by its creator's datagrams.
  std::optional<MonoClock::time_point> earliest;  // when a survivor could go first
  absl::erase_if(udp_sessions_, [&](const auto& session) {
    const auto& partner_seen = session.second.partner_seen;
    if (!partner_seen || age_at(*partner_seen, now) >= UDP_SESSION_PRESSURE_IDLE_LIMIT) {
      forget(session.first, session.second, now);
      return true;
    }
    const auto goes_at = *partner_seen + UDP_SESSION_PRESSURE_IDLE_LIMIT;
    if (!earliest || goes_at < *earliest) earliest = goes_at;
    return false;
  });
  // Every survivor has a partner that spoke within the limit, and a partner's
  // datagram renews last_seen too, so until the first of them falls silent
  // long enough another attempt would find nothing to remove.
  if (udp_sessions_.size() >= MAX_UDP_SESSIONS) no_room_before_ = earliest;
}

void UdpRendezvous::forget(const SessionToken& token, const UdpSession& session, MonoClock::time_point now) {
  if (auto owned = sessions_per_source_.find(session.creator); owned != sessions_per_source_.end()) {
    if (--owned->second == 0) sessions_per_source_.erase(owned);
  }
  observer_->session_expired(token, age_at(session.last_seen, now));
}

bool UdpRendezvous::grant_is_valid(const SessionToken& token, MonoClock::time_point now) {
  auto issued_at = grants_->issued_at(token);
  // A grant of another node of the cluster is known by the token's hash.
  if (!issued_at && announce_) issued_at = grants_->issued_at(token_hash(token));
  if (!issued_at) return false;
  // A grant is not consumed by use: both members, and repeated joins, share it.
  return age_at(*issued_at, now) < UDP_GRANT_LIFETIME;
}

std::optional<UdpSend> UdpRendezvous::on_join(const SessionToken& token, const SocketAddress& source,
                                              MonoClock::time_point now, UdpReplyBuffer& reply) {
  if (!grant_is_valid(token, now)) return std::nullopt;
  // A join that names our own socket is a spoofed one: as a member, we would
  // forward to ourselves. So is one that names another node's node socket:
  // two nodes would forward to each other.
  if (own_.contains(source)) return std::nullopt;
  if (!node_addresses_.empty() && is_node_address(source)) return std::nullopt;

  auto it = udp_sessions_.find(token);
  // Members placed on other nodes count too: a third address is dropped on
  // every node, as on one. One that another node announced has moved here.
  if (!remote_members_.empty()) {
    const SessionToken name = it != udp_sessions_.end() ? bus_name_of(it->second, token) : token_hash(token);
    if (auto r = remote_members_.find(name); r != remote_members_.end()) {
      const UdpSession* local = it == udp_sessions_.end() ? nullptr : &it->second;
      const auto is_local = [&](const SocketAddress& a) {
        return local && (local->peer_a == a || local->peer_b == a);
      };
      std::size_t here = local ? (local->peer_a ? 1 : 0) + (local->peer_b ? 1 : 0) : 0;
      std::size_t elsewhere = 0;
      for (const auto& f : r->second.far) {
        // A member announced elsewhere that talks to this node now counts here.
        if (f && !(f->member == source) && !is_local(f->member)) ++elsewhere;
      }
      if (!is_local(source) && here + elsewhere >= 2) {
        if (it != udp_sessions_.end()) it->second.last_seen = now;  // still renews, as a third address does here
        return std::nullopt;
      }
    }
  }
  if (it == udp_sessions_.end()) {
    // Only a new session needs room. Its creator must have some left of its
    // share; then a full table first sheds what has gone quiet.
    const UdpSource creator = UdpSource::of(source);
    if (sessions_of(creator) >= UDP_SESSIONS_PER_SOURCE) return std::nullopt;
    if (udp_sessions_.size() >= MAX_UDP_SESSIONS) {
      make_room(now);
      if (udp_sessions_.size() >= MAX_UDP_SESSIONS) return std::nullopt;
    }
    it = udp_sessions_.try_emplace(token).first;
    it->second.creator = creator;
    ++sessions_per_source_[creator];
    no_room_before_.reset();  // the new session has no partner yet
    observer_->session_opened(token, source);
  }
  UdpSession& session = it->second;

  bool placed_new = false;
  bool from_partner = false;
  if (!session.peer_a || *session.peer_a == source) {
    placed_new = !session.peer_a;
    session.peer_a = source;
  } else if (!session.peer_b || *session.peer_b == source) {
    if (!session.peer_b) session.b_is_partner = !(UdpSource::of(source) == session.creator);
    placed_new = !session.peer_b;
    session.peer_b = source;
    from_partner = session.b_is_partner;
  } else {
    return std::nullopt;  // a third address: dropped, and it renews nothing
  }
  // Only members renew: nobody else can keep a session alive.
  session.last_seen = now;
  if (from_partner) session.partner_seen = now;
  // Only a newly placed member is news for the other nodes; repeated joins are not.
  if (placed_new && announce_) announce_(token, source);
  return UdpSend{source, build_join_ack(token, std::span(reply).first<DATAGRAM_HEADER_LEN>())};
}

std::optional<UdpSend> UdpRendezvous::on_data(const SessionToken& token, std::span<const std::uint8_t> datagram,
                                              const SocketAddress& source, MonoClock::time_point now) {
  const auto it = udp_sessions_.find(token);
  if (it == udp_sessions_.end()) return std::nullopt;
  UdpSession& session = it->second;

  const std::optional<SocketAddress>* destination = nullptr;
  if (session.peer_a == source) {
    destination = &session.peer_b;
  } else if (session.peer_b == source) {
    destination = &session.peer_a;
    if (session.b_is_partner) session.partner_seen = now;
  } else {
    return std::nullopt;  // not a member: dropped, and it renews nothing
  }
  session.last_seen = now;
  if (!destination->has_value()) {
    // No partner here: perhaps it talks to another node of the cluster.
    return remote_members_.empty() ? std::nullopt : to_far_node(session, token, datagram, now);
  }
  const auto payload = forwarded_payload(datagram);
  // A payload that is itself one of our datagrams would, at a member that is
  // another server of this kind, be relayed on again, 21 bytes shorter each
  // hop. No Velk needs to send that through the relay; drop it here.
  if (is_our_datagram(payload)) return std::nullopt;
  return UdpSend{**destination, payload};
}

const SessionToken& UdpRendezvous::bus_name_of(UdpSession& session, const SessionToken& token) {
  if (!session.bus_name) session.bus_name = token_hash(token);
  return *session.bus_name;
}

std::optional<UdpSend> UdpRendezvous::to_far_node(UdpSession& session, const SessionToken& token,
                                                  std::span<const std::uint8_t> datagram, MonoClock::time_point now) {
  const auto it = remote_members_.find(bus_name_of(session, token));
  if (it == remote_members_.end()) return std::nullopt;
  if (is_our_datagram(forwarded_payload(datagram))) return std::nullopt;
  it->second.last_seen = now;
  // The datagram crosses as it came, header and token included: the far node
  // needs the token to find its member, and nothing else.
  return UdpSend{it->second.node, datagram, true};
}

void UdpRendezvous::add_node_address(const SocketAddress& node) {
  if (is_node_address(node) || node_addresses_.size() >= MAX_NODE_ADDRESSES) return;
  node_addresses_.push_back(node);
}

bool UdpRendezvous::is_node_address(const SocketAddress& a) const {
  return std::find(node_addresses_.begin(), node_addresses_.end(), a) != node_addresses_.end();
}

void UdpRendezvous::add_remote_member(const SessionToken& name, const SocketAddress& node,
                                      const SocketAddress& member, MonoClock::time_point now) {
  // Our own sockets never become a member, however the address got here; a
  // remote member is only ever a node, and its member never one.
  if (own_.contains(node) || node_own_.contains(node)) return;
  if (!is_node_address(node) || is_node_address(member) || own_.contains(member) || node_own_.contains(member)) return;
  auto it = remote_members_.find(name);
  if (it == remote_members_.end()) {
    if (remote_members_.size() >= MAX_UDP_SESSIONS) {
      absl::erase_if(remote_members_, [now](const auto& r) {
        return age_at(r.second.last_seen, now) >= UDP_SESSION_PRESSURE_IDLE_LIMIT;
      });
      if (remote_members_.size() >= MAX_UDP_SESSIONS) return;
    }
    it = remote_members_.emplace(name, RemoteMember{node, now}).first;
  }
  RemoteMember& remote = it->second;
  remote.node = node;  // the newest announcement: where a member here sends
  remote.last_seen = now;
  // This member's earlier place (if it moved) gives way; the newest two stay.
  std::array<std::optional<RemoteMember::Far>, 3> list{};
  std::size_t n = 0;
  for (const auto& f : remote.far) {
    if (f && !(f->member == member)) list[n++] = f;
  }
  list[n++] = RemoteMember::Far{node, member};
  remote.far = {};
  for (std::size_t i = n > 2 ? n - 2 : 0, j = 0; i < n; ++i, ++j) remote.far[j] = list[i];
  // A member of ours that now talks to that node keeps its slot here until
  // the session goes quiet: it counts once all the same (see on_join), and
  // its partner's datagrams follow the newest announcement.
}

std::optional<UdpSend> UdpRendezvous::handle_node_datagram(std::span<const std::uint8_t> datagram,
                                                           const SocketAddress& source, MonoClock::time_point now) {
  const auto parsed = parse_datagram(datagram);
  if (!parsed || parsed->type != DatagramType::UdpData) return std::nullopt;
  const auto it = udp_sessions_.find(parsed->token);
  if (it == udp_sessions_.end()) return std::nullopt;
  UdpSession& session = it->second;
  const auto remote = remote_members_.find(bus_name_of(session, parsed->token));
  // Taken only from a node that announced a member of this token.
  if (remote == remote_members_.end() || !remote->second.from_node(source)) return std::nullopt;
  // Exactly one member here; with two, the session is relayed here alone.
  if (session.peer_a.has_value() == session.peer_b.has_value()) return std::nullopt;
  const auto payload = forwarded_payload(datagram);
  if (is_our_datagram(payload)) return std::nullopt;
  remote->second.last_seen = now;
  session.last_seen = now;
  session.partner_seen = now;  // the member on the other node
  observer_->forwarded_from_node(payload.size());
  return UdpSend{session.peer_a ? *session.peer_a : *session.peer_b, payload};
}

}  // namespace zantvelk
