#include "server/udp/udp_rendezvous.hpp"

#include <algorithm>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"


namespace zantvelk {

std::optional<UdpSend> UdpRendezvous::handle_datagram(std::span<const std::uint8_t> datagram,
                                                      const SocketAddress& source, MonoClock::time_point now,
                                                      UdpReplyBuffer& reply) {
  // Expiry rides on the traffic itself: every 256th datagram, whatever it holds,
  // pays for one pass before it is looked at.
  if (++datagram_count_ % UDP_PURGE_INTERVAL == 0) periodic_purge(now);

  const auto parsed = parse_datagram(datagram);
  std::optional<UdpSend> send;
  metrics::Series counted = metrics::Series::udp_dropped;
  if (parsed) {
    switch (parsed->type) {
      case DatagramType::UdpDiscover:
        // Open to anybody: no grant, no session.
        send = UdpSend{source, build_discover_reply(parsed->token, source, reply)};
        counted = metrics::Series::udp_discovery;
        break;
      case DatagramType::UdpJoin:
        send = on_join(parsed->token, source, now, reply);
        if (send) counted = metrics::Series::udp_joined;
        break;
      case DatagramType::UdpData:
        send = on_data(parsed->token, datagram, source, now);
        if (send) {
          counted = metrics::Series::udp_forwarded;
          metrics::add(metrics::Series::relayed_bytes_udp, send->bytes.size());
        }
        break;
      default:
        break;  // parse_datagram accepts nothing else
    }
  }
  metrics::count(counted);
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
  absl::erase_if(udp_sessions_, [limit, now](const auto& session) {
    const auto idle = age_at(session.second.last_seen, now);
    if (idle < limit) return false;
    metrics::gauge_down(metrics::Series::udp_sessions);
    log::event(log::Level::debug, "udp_session_expired", {{"token", session.first}, {"idle_ms", idle}});
    return true;
  });
}

bool UdpRendezvous::grant_is_valid(const SessionToken& token, MonoClock::time_point now) {
  const auto issued_at = grants_->issued_at(token);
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
    if (auto r = remote_members_.find(token); r != remote_members_.end()) {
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
    // Only a new session needs room; a full table first sheds what has gone quiet.
    if (udp_sessions_.size() >= MAX_UDP_SESSIONS) {
      remove_sessions_idle_for(UDP_SESSION_PRESSURE_IDLE_LIMIT, now);
      if (udp_sessions_.size() >= MAX_UDP_SESSIONS) return std::nullopt;
    }
    it = udp_sessions_.try_emplace(token).first;
    metrics::gauge_up(metrics::Series::udp_sessions);
    if (log::enabled(log::Level::debug)) {
      const std::string from = socket_address_text(source);
      log::event(log::Level::debug, "udp_session_created", {{"token", token}, {"peer", from}});
    }
  }
  UdpSession& session = it->second;
  // Renewed before placement: a third address still keeps the session alive.
  session.last_seen = now;

  bool placed_new = false;
  if (!session.peer_a || *session.peer_a == source) {
    placed_new = !session.peer_a;
    session.peer_a = source;
  } else if (!session.peer_b || *session.peer_b == source) {
    placed_new = !session.peer_b;
    session.peer_b = source;
  } else {
    return std::nullopt;
  }
  // Only a newly placed member is news for the other nodes; repeated joins are not.
  if (placed_new && announce_) announce_(token, source);
  return UdpSend{source, build_join_ack(token, std::span(reply).first<DATAGRAM_HEADER_LEN>())};
}

std::optional<UdpSend> UdpRendezvous::on_data(const SessionToken& token, std::span<const std::uint8_t> datagram,
                                              const SocketAddress& source, MonoClock::time_point now) {
  const auto it = udp_sessions_.find(token);
  if (it == udp_sessions_.end()) return std::nullopt;
  UdpSession& session = it->second;
  // Renewed before the sender is checked: naming a live token keeps it alive.
  session.last_seen = now;

  const std::optional<SocketAddress>* destination = nullptr;
  if (session.peer_a == source) {
    destination = &session.peer_b;
  } else if (session.peer_b == source) {
    destination = &session.peer_a;
  } else {
    return std::nullopt;
  }
  if (!destination->has_value()) {
    // No partner here: perhaps it talks to another node of the cluster.
    return remote_members_.empty() ? std::nullopt : to_far_node(token, datagram, now);
  }
  const auto payload = forwarded_payload(datagram);
  // A payload that is itself one of our datagrams would, at a member that is
  // another server of this kind, be relayed on again, 21 bytes shorter each
  // hop. No Velk needs to send that through the relay; drop it here.
  if (is_our_datagram(payload)) return std::nullopt;
  return UdpSend{**destination, payload};
}

std::optional<UdpSend> UdpRendezvous::to_far_node(const SessionToken& token, std::span<const std::uint8_t> datagram,
                                                  MonoClock::time_point now) {
  const auto it = remote_members_.find(token);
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

void UdpRendezvous::add_remote_member(const SessionToken& token, const SocketAddress& node,
                                      const SocketAddress& member, MonoClock::time_point now) {
  // Our own sockets never become a member, however the address got here; a
  // remote member is only ever a node, and its member never one.
  if (own_.contains(node) || node_own_.contains(node)) return;
  if (!is_node_address(node) || is_node_address(member) || own_.contains(member) || node_own_.contains(member)) return;
  auto it = remote_members_.find(token);
  if (it == remote_members_.end()) {
    if (remote_members_.size() >= MAX_UDP_SESSIONS) {
      absl::erase_if(remote_members_, [now](const auto& r) {
        return age_at(r.second.last_seen, now) >= UDP_SESSION_PRESSURE_IDLE_LIMIT;
      });
      if (remote_members_.size() >= MAX_UDP_SESSIONS) return;
    }
    it = remote_members_.emplace(token, RemoteMember{node, now}).first;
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
  // A member of ours that now talks to that node has left this one.
  if (auto s = udp_sessions_.find(token); s != udp_sessions_.end()) {
    if (s->second.peer_a == member) s->second.peer_a.reset();
    if (s->second.peer_b == member) s->second.peer_b.reset();
  }
}

std::optional<UdpSend> UdpRendezvous::handle_node_datagram(std::span<const std::uint8_t> datagram,
                                                           const SocketAddress& source, MonoClock::time_point now) {
  const auto parsed = parse_datagram(datagram);
  if (!parsed || parsed->type != DatagramType::UdpData) return std::nullopt;
  const auto remote = remote_members_.find(parsed->token);
  // Taken only from a node that announced a member of this token.
  if (remote == remote_members_.end() || !remote->second.from_node(source)) return std::nullopt;
  const auto it = udp_sessions_.find(parsed->token);
  if (it == udp_sessions_.end()) return std::nullopt;
  UdpSession& session = it->second;
  // Exactly one member here; with two, the session is relayed here alone.
  if (session.peer_a.has_value() == session.peer_b.has_value()) return std::nullopt;
  const auto payload = forwarded_payload(datagram);
  if (is_our_datagram(payload)) return std::nullopt;
  remote->second.last_seen = now;
  session.last_seen = now;
  metrics::count(metrics::Series::udp_forwarded);
  metrics::add(metrics::Series::relayed_bytes_udp, payload.size());
  return UdpSend{session.peer_a ? *session.peer_a : *session.peer_b, payload};
}

}  // namespace zantvelk
