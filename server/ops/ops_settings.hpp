#pragma once
// The operator's switches, each off unless its environment variable is set:
//   ZANTVELK_LOG      error | warn | info | debug   the event log on standard error
//   ZANTVELK_METRICS  ADDR:PORT                     the metrics and health endpoint
//   ZANTVELK_GRACE    seconds                       SIGTERM/SIGINT drain, SIGHUP reload
//   ZANTVELK_REQUEST_RATE  SOURCE,TARGET or 0       the brokering and wake rates (on by default)
// An empty value counts as unset, as for the other ZANTVELK_ variables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "proto/packet.hpp"
#include "server/config/config.hpp"
#include "server/ops/event_log.hpp"

namespace zantvelk {

// The longest drain ZANTVELK_GRACE may ask for.
inline constexpr std::chrono::seconds MAX_GRACE{86400};

// Requests a second per sender address and per target Velk; 0 and 0: no limit.
struct RequestRates {
  std::int64_t source = 0;
  std::int64_t target = 0;
  bool operator==(const RequestRates&) const = default;
};
inline constexpr std::int64_t MAX_REQUEST_RATE = 1'000'000;
// What applies while ZANTVELK_REQUEST_RATE is unset (the request rates' own defaults).
inline constexpr RequestRates DEFAULT_REQUEST_RATES{20, 50};

struct OpsSettings {
  std::optional<log::Level> log_level;
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  std::optional<std::chrono::seconds> grace;
  std::optional<RequestRates> request_rate;  // unset: the defaults
};

// Pure. A value that does not parse gives its usage error line (no line feed).
Result<OpsSettings, std::string> ops_settings(const EnvLookup& env);

// The process's own: from its environment.
Result<OpsSettings, std::string> ops_settings_from_process();

}  // namespace zantvelk
