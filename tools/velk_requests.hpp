#pragma once
// The one-shot roads of the client, each on a fresh connection: brokering with
// the fallback relay (`connect`), presence query (`query`) and wake-on-LAN
// through a helper (`wake`).

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "proto/frame_reader.hpp"
#include "proto/packet.hpp"
#include "server/net/client_stream.hpp"
#include "tools/velk_failure.hpp"

namespace zantvelk::velk {

// What the server reported about the target's candidates on the way to the relay.
struct BrokeredRelay {
  SessionToken token{};
  std::string peer_candidate_a;
  std::string peer_candidate_b;
};

// ConnectRequest, ConnectAccepted, our CandidateReport, PeerCandidates,
// FallbackRelayRequest, RelayReady. Afterwards `stream` carries raw relayed bytes;
// nothing past RelayReady has been read from it.
// `limit` bounds each answer beyond the waits the server itself imposes.
asio::awaitable<Result<BrokeredRelay, Failure>> open_relay(ClientStream& stream, FrameReader& reader, VelkId target,
                                                           const std::string& relay_key,
                                                           std::chrono::milliseconds limit);

// The IDs among `ids` that are online, in query order.
asio::awaitable<Result<std::vector<VelkId>, Failure>> query_presence(ClientStream& stream, FrameReader& reader,
                                                                     const std::vector<VelkId>& ids,
                                                                     const std::string& relay_key,
                                                                     std::chrono::milliseconds limit);

asio::awaitable<Result<msg::WakeResult, Failure>> request_wake(ClientStream& stream, FrameReader& reader,
                                                               VelkId helper, const std::string& wake_text,
                                                               const std::string& relay_key,
                                                               std::chrono::milliseconds limit);

// The exit code a WakeResult stands for.
ExitCode exit_code_for_wake(const msg::WakeResult& result);

}  // namespace zantvelk::velk
