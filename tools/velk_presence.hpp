#pragma once
// `online`: keeps a Velk registered with the server, answers brokering, joins
// every relay it is invited to and, with a forward target, connects each relayed
// stream to that local service.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tools/velk_address.hpp"
#include "tools/velk_connection.hpp"
#include "tools/velk_identity.hpp"

namespace zantvelk::velk {

struct PresenceSettings {
  std::string relay_key;
  std::optional<HostPort> forward;                     // absent: relays are joined and closed
  std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
  std::chrono::milliseconds first_backoff = std::chrono::seconds(1);
  std::chrono::milliseconds max_backoff = std::chrono::seconds(60);
};

// Runs until a fatal failure and returns its exit code. Failures before the first
// registration are fatal (a wrong address or key should not retry silently for
// ever), as is every refusal; after that, a lost connection is retried with
// exponential back-off.
asio::awaitable<int> run_online(const std::shared_ptr<const ServerDialer>& dialer, const VelkIdentity& identity,
                                const PresenceSettings& settings);

}  // namespace zantvelk::velk
