/*
 * Reads the first packet of a new connection and lets its type pick the one road that runs the
 * session. The road runs while run_session's frame keeps the stream, the state and the packet
 * alive, so it can borrow them by reference. Presence queries and refusals are answered here with
 * a single packet.
 */
#include "server/session.hpp"

#include "server/framing.hpp"
#include "server/session_roads.hpp"

namespace zantvelk {

asio::awaitable<void> run_session(ClientStream stream, std::shared_ptr<ServerState> state) {
  FrameReader reader;
  auto first = co_await read_packet(stream, reader, state->timeouts.first_message);
  auto* packet = std::get_if<Packet>(&first);
  if (!packet) co_return;  // timed out or malformed: end quietly

  // The pointer m refers into first, which stays in this frame until the chosen road has returned.
  if (auto* m = std::get_if<msg::Register>(packet)) {
    co_await registration_road(stream, reader, *state, *m);
  } else if (auto* m = std::get_if<msg::ConnectRequest>(packet)) {
    co_await brokering_road(stream, reader, *state, *m);
  } else if (auto* m = std::get_if<msg::RelayJoin>(packet)) {
    co_await joiner_road(stream, *state, *m);
  } else if (auto* m = std::get_if<msg::PresenceQuery>(packet)) {
    co_await presence_road(stream, *state, *m);
  } else if (auto* m = std::get_if<msg::WakeRequest>(packet)) {
    co_await wake_road(stream, *state, *m);
  } else {
    co_await refuse(stream, "unexpected initial message");
  }
}

asio::awaitable<void> refuse(ClientStream& stream, const char* text) {
  // Named, not a temporary: GCC 12 may destroy temporaries in a co_await twice.
  const Packet refusal{msg::ServerError{text}};
  co_await write_packet(stream, refusal);
}

asio::awaitable<void> presence_road(ClientStream& stream, ServerState& state,
                                    const msg::PresenceQuery& query) {
  // The key is checked before the lookup, so a refused query learns nothing about who is online.
  if (!state.relay_key_accepted(query.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");
  }
  auto online = state.online_subset(query.velk_ids);
  const Packet reply{msg::PresenceReply{std::move(online)}};
  co_await write_packet(stream, reply);
}

}  // namespace zantvelk
