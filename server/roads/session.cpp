#include "server/roads/session.hpp"

#include "proto/refusals.hpp"
#include "server/net/framing.hpp"
#include "server/roads/frame_share.hpp"
#include "server/roads/session_roads.hpp"
#include "server/roads/session_roster.hpp"

namespace zantvelk {

namespace {

// The first message, on the heap: a registered session lasts for days, and its
// frame should not carry a message it has finished with.
asio::awaitable<std::unique_ptr<Packet>> read_first(ClientStream& stream, FrameReader& reader,
                                                    std::chrono::milliseconds limit, RoadObserver& observer) {
  auto outcome = co_await read_packet(stream, reader, limit);
  auto* packet = std::get_if<Packet>(&outcome);
  if (!packet) {
    // Another protocol's request, refused at its prefix like any oversized
    // frame, is told to the operator; nothing else changes.
    const auto* error = std::get_if<PacketError>(&outcome);
    if (error && error->kind == PacketError::Kind::TooLarge && error->value <= UINT32_MAX) {
      const auto other = foreign_protocol(static_cast<std::uint32_t>(error->value));
      if (other != ForeignProtocol::none) observer.foreign_protocol(stream, other);
    }
    co_return nullptr;
  }
  co_return std::make_unique<Packet>(std::move(*packet));
}

// The relay access key a first message presents, or nothing when its type opens
// no road.
const std::string* presented_key(const Packet& packet) {
  return std::visit(
      [](const auto& m) -> const std::string* {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, msg::Register> || std::is_same_v<M, msg::ConnectRequest> ||
                      std::is_same_v<M, msg::RelayJoin> || std::is_same_v<M, msg::PresenceQuery> ||
                      std::is_same_v<M, msg::WakeRequest>) {
          return &m.relay_key;
        } else {
          return nullptr;
        }
      },
      packet);
}

// The refusal of a first message's relay key, with the road it asked for and
// the IDs it named. A coroutine of its own: what it works out stays out of the
// session's frame, which a registered Velk keeps for days.
asio::awaitable<void> refuse_relay_key(ClientStream& stream, const RoadContext& roads, const Packet& first) {
  Refusal::Road road = Refusal::Road::none;
  VelkId velk = 0, target = 0;
  if (const auto* m = std::get_if<msg::Register>(&first)) {
    road = Refusal::Road::registration;
    velk = m->velk_id;
  } else if (const auto* c = std::get_if<msg::ConnectRequest>(&first)) {
    road = Refusal::Road::brokering;
    target = c->target_id;
  } else if (std::holds_alternative<msg::RelayJoin>(first)) {
    road = Refusal::Road::relay_join;
  } else if (std::holds_alternative<msg::PresenceQuery>(first)) {
    road = Refusal::Road::presence;
  } else if (const auto* w = std::get_if<msg::WakeRequest>(&first)) {
    road = Refusal::Road::wake;
    target = w->helper_id;
  }
  co_await refuse(stream, roads, refusal::INVALID_RELAY_KEY, road, velk, target);
}

// The road the first message opens, or its refusal: a plain function that
// hands back the road's coroutine unstarted, so that the session's frame
// holds one awaiter for whichever road runs instead of one for each road it
// could have taken. `packet` stays the session's: the roads other than
// registration read their message from it; registration takes `parts` over.
asio::awaitable<void> open_road(std::unique_ptr<SessionParts>& parts, std::unique_ptr<Packet>& packet) {
  ClientStream& stream = parts->stream;
  FrameReader& reader = parts->reader;
  const RoadContext& roads = *parts->roads;
  // Every road starts with the key check; a refused RelayJoin leaves its relay waiting.
  const std::string* key = presented_key(*packet);
  if (!key) return refuse(stream, roads, refusal::UNEXPECTED_INITIAL_MESSAGE, Refusal::Road::none);
  if (!roads.state->relay_key_accepted(*key)) return refuse_relay_key(stream, roads, *packet);

  if (std::holds_alternative<msg::Register>(*packet)) return registration_road(std::move(parts), std::move(packet));
  if (auto* m = std::get_if<msg::ConnectRequest>(packet.get())) return brokering_road(stream, reader, roads, *m);
  if (auto* m = std::get_if<msg::RelayJoin>(packet.get())) return joiner_road(stream, roads, *m);
  if (auto* m = std::get_if<msg::PresenceQuery>(packet.get())) return presence_road(stream, roads, *m);
  return wake_road(stream, roads, std::get<msg::WakeRequest>(*packet));  // the last type with a key
}

}  // namespace

asio::awaitable<void> run_session(ClientStream stream, std::shared_ptr<const RoadContext> roads, ConnectionKeep keep) {
  auto parts = std::make_unique<SessionParts>(std::move(stream), std::move(roads), std::move(keep));
  std::unique_ptr<Packet> packet = co_await read_first(parts->stream, parts->reader,
                                                       parts->roads->state->timeouts.first_message,
                                                       *parts->roads->observer);
  if (!packet) co_return;  // timed out or malformed: end quietly
  auto road = open_road(parts, packet);
  co_await std::move(road);
}

// `keep` is held for as long as the link runs, in this frame.
asio::awaitable<void> run_link_session(ClientStream stream, std::shared_ptr<const RoadContext> roads,
                                       [[maybe_unused]] ConnectionKeep keep) {
  // The same frame budget as the Velk port's sessions; not in the roster: a
  // stop does not end the links of relays that run on.
  FrameReader reader(&roads->state->frame_budget);
  std::unique_ptr<Packet> packet =
      co_await read_first(stream, reader, roads->state->timeouts.first_message, *roads->observer);
  auto* join = packet ? std::get_if<msg::RelayJoin>(packet.get()) : nullptr;
  if (!join) co_return;
  // The joiner's relay key was checked by the node it connected to.
  co_await joiner_road(stream, *roads, *join, JoinFrom::other_node);
}

asio::awaitable<void> refuse(ClientStream& stream, const RoadContext& roads, std::string_view text,
                             Refusal::Road road, VelkId velk, VelkId target) {
  Refusal told{text, road, std::nullopt, std::nullopt};
  if (velk != 0) told.velk = velk;
  if (target != 0) told.target = target;
  roads.observer->refused(stream, told);
  // Named, not a temporary: GCC 12 may destroy temporaries in a co_await twice.
  const Packet refusal{msg::ServerError{std::string(text)}};
  co_await write_packet(stream, refusal);
}

}  // namespace zantvelk
