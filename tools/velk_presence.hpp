#pragma once
// `online`: keeps a Velk registered with the server, answers brokering, joins
// every relay it is invited to and, with a forward target, connects each relayed
// stream to that local service.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tools/velk_address.hpp"
#include "tools/velk_backoff.hpp"
#include "tools/velk_connection.hpp"
#include "tools/velk_event_log.hpp"
#include "tools/velk_identity.hpp"

namespace zantvelk::velk {

struct PresenceSettings {
  std::string relay_key;
  std::optional<HostPort> forward;  // absent: relays are joined and closed
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
  BackoffPolicy backoff;
  // Where the event lines go (stdout by default). Called on the run's executor.
  std::function<void(std::string_view)> on_event = print_event;
};

// Whether `online` stops on a failure with this code rather than trying again:
// only when asking again cannot change the answer without someone changing this
// client's settings. The server's refusal of the relay key or of the signature,
// an answer that is not this protocol, and a failed TLS check are such; an
// unreachable or silent server, a lost connection, a clock the server finds off
// ("timestamp required": the clock may still be setting itself after boot) and
// an ID held by another key (that session may end) are not.
bool online_gives_up_on(ExitCode code);

// Runs until a failure `online_gives_up_on`, and returns its exit code. Every
// other failure, before the first registration too (the server may start after
// this client), is tried again after a pause from `settings.backoff`.
asio::awaitable<int> run_online(const std::shared_ptr<const ServerDialer>& dialer, const VelkIdentity& identity,
                                const PresenceSettings& settings);

}  // namespace zantvelk::velk
