#include "server/roads/session.hpp"

#include "server/net/framing.hpp"
#include "server/roads/session_roads.hpp"

namespace zantvelk {

namespace {

// The first message, on the heap: a registered session lasts for days, and its
// frame should not carry a message it has finished with.
asio::awaitable<std::unique_ptr<Packet>> read_first(ClientStream& stream, FrameReader& reader,
                                                    std::chrono::milliseconds limit) {
  auto outcome = co_await read_packet(stream, reader, limit);
  auto* packet = std::get_if<Packet>(&outcome);
  if (!packet) co_return nullptr;
  co_return std::make_unique<Packet>(std::move(*packet));
}

}  // namespace

asio::awaitable<void> run_session(ClientStream stream, std::shared_ptr<ServerState> state) {
  FrameReader reader;
  std::unique_ptr<Packet> packet = co_await read_first(stream, reader, state->timeouts.first_message);
  if (!packet) co_return;  // timed out or malformed: end quietly

  if (std::holds_alternative<msg::Register>(*packet)) {
    co_await registration_road(stream, reader, *state, std::move(packet));
  } else if (auto* m = std::get_if<msg::ConnectRequest>(packet.get())) {
    co_await brokering_road(stream, reader, *state, *m);
  } else if (auto* m = std::get_if<msg::RelayJoin>(packet.get())) {
    co_await joiner_road(stream, *state, *m);
  } else if (auto* m = std::get_if<msg::PresenceQuery>(packet.get())) {
    co_await presence_road(stream, *state, *m);
  } else if (auto* m = std::get_if<msg::WakeRequest>(packet.get())) {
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
  if (!state.relay_key_accepted(query.relay_key)) {
    co_return co_await refuse(stream, "invalid relay access key");
  }
  auto online = state.online_subset(query.velk_ids);
  const Packet reply{msg::PresenceReply{std::move(online)}};
  co_await write_packet(stream, reply);
}

}  // namespace zantvelk
