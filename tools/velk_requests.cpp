/*
 * Each coroutine here sends a packet, waits for the one answer type that step expects, and returns
 * the first failure unchanged, so no later step runs after a failed one. The caller supplies the
 * stream and its reader, and both must belong to the same connection. Opening a relay chains three
 * such rounds, tied together by the session token; the presence and wake requests need one each.
 */
#include "tools/velk_requests.hpp"

#include "tools/velk_exchange.hpp"

namespace zantvelk::velk {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The server waits up to 3 s for our report and 3 s more for the target's before
// it sends PeerCandidates, and up to 15 s for the target's relay connection before
// RelayReady; our limits come on top of those.
constexpr milliseconds CANDIDATE_EXCHANGE_WAIT = seconds(6);
constexpr milliseconds RELAY_JOIN_WAIT = seconds(15);

}  // namespace

asio::awaitable<Result<BrokeredRelay, Failure>> open_relay(ClientStream& stream, FrameReader& reader, VelkId target,
                                                           const std::string& relay_key, milliseconds limit) {
  const Packet request{msg::ConnectRequest{target, relay_key}};
  if (auto sent = co_await send(stream, request); !sent) co_return sent.error();
  auto accepted = co_await expect_answer<msg::ConnectAccepted>(stream, reader, limit);
  if (!accepted) co_return accepted.error();
  // The token from ConnectAccepted goes into both later packets, so neither can be built before
  // this answer arrives. The candidates stay empty until PeerCandidates fills them.
  BrokeredRelay relay{accepted->token, {}, {}};

  const Packet report{msg::CandidateReport{relay.token, local_candidate(stream), ""}};
  if (auto sent = co_await send(stream, report); !sent) {
    co_return sent.error();
  }
  // With a limit of 5 s, this step is given 11 s and the RelayReady step below 20 s.
  auto peer = co_await expect_answer<msg::PeerCandidates>(stream, reader, limit + CANDIDATE_EXCHANGE_WAIT);
  if (!peer) co_return peer.error();
  relay.peer_candidate_a = std::move(peer->candidate_a);
  relay.peer_candidate_b = std::move(peer->candidate_b);

  // This client has no direct path to try, so it asks for the relay right away.
  const Packet fallback{msg::FallbackRelayRequest{relay.token}};
  if (auto sent = co_await send(stream, fallback); !sent) co_return sent.error();
  auto ready = co_await expect_answer<msg::RelayReady>(stream, reader, limit + RELAY_JOIN_WAIT);
  if (!ready) co_return ready.error();
  co_return relay;
}

asio::awaitable<Result<std::vector<VelkId>, Failure>> query_presence(ClientStream& stream, FrameReader& reader,
                                                                     const std::vector<VelkId>& ids,
                                                                     const std::string& relay_key,
                                                                     milliseconds limit) {
  const Packet query{msg::PresenceQuery{ids, relay_key}};
  if (auto sent = co_await send(stream, query); !sent) co_return sent.error();
  auto reply = co_await expect_answer<msg::PresenceReply>(stream, reader, limit);
  if (!reply) co_return reply.error();
  co_return std::move(reply->velk_ids);
}

asio::awaitable<Result<msg::WakeResult, Failure>> request_wake(ClientStream& stream, FrameReader& reader,
                                                               VelkId helper, const std::string& wake_text,
                                                               const std::string& relay_key, milliseconds limit) {
  const Packet request{msg::WakeRequest{helper, wake_text, relay_key}};
  if (auto sent = co_await send(stream, request); !sent) co_return sent.error();
  // A refused wake still comes back as a value with `ok` false; a Failure means that sending or
  // getting the answer failed. Callers must check both.
  co_return co_await expect_answer<msg::WakeResult>(stream, reader, limit);
}

ExitCode exit_code_for_wake(const msg::WakeResult& result) {
  if (result.ok) return ExitCode::Ok;
  // The size check comes first because the unsigned subtraction would wrap around for a text
  // shorter than the tail.
  auto ends_with = [&](std::string_view tail) {
    return result.text.size() >= tail.size() && result.text.compare(result.text.size() - tail.size(), tail.size(), tail) == 0;
  };
  // The match depends on the exact ending: "42 is offline" gives HelperOffline, but a trailing
  // full stop would make it a plain Failure.
  if (ends_with(" is offline")) return ExitCode::HelperOffline;
  if (ends_with(" is unreachable")) return ExitCode::HelperUnreachable;
  return ExitCode::Failure;
}

}  // namespace zantvelk::velk
