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
  // How often a registered session asks, on a connection of its own, whether
  // the server still has its ID online. The server tells a session nothing when
  // a registration elsewhere with a copy of its key takes the ID over; once that
  // copy has gone the ID is offline although this session is still open, and
  // only this question shows it.
  std::chrono::milliseconds self_check_interval = std::chrono::minutes(5);
  BackoffPolicy backoff;
  // Where the event lines go (stdout by default). Called on the run's executor.
  std::function<void(std::string_view)> on_event = print_event;
  // Where notices for the person running it go: a planned restart of the
  // server, an ID already online elsewhere (stderr by default). Called on the
  // run's executor.
  std::function<void(std::string_view)> on_notice = print_error;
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
// this client), is tried again after a pause from `settings.backoff`. A session
// the server ends cleanly (a TLS closure alert, or a TCP end on a plain
// connection) is a planned stop: one notice "server is restarting", then the
// same pause. A session cut without that is an error event.
// Until the run's first registration, each attempt first asks whether the ID is
// online already, and a notice says so once: registering takes it over.
asio::awaitable<int> run_online(const std::shared_ptr<const ServerDialer>& dialer, const VelkIdentity& identity,
                                const PresenceSettings& settings);

}  // namespace zantvelk::velk
