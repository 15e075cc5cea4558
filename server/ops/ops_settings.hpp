#pragma once
// The operator's switches, each off unless its environment variable is set:
//   ZANTVELK_LOG      error | warn | info | debug   the event log on standard error
//   ZANTVELK_METRICS  ADDR:PORT                     the metrics and health endpoint
//   ZANTVELK_GRACE    seconds                       SIGTERM/SIGINT drain, SIGHUP reload
// An empty value counts as unset, as for the other ZANTVELK_ variables.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "proto/packet.hpp"
#include "server/config/config.hpp"
#include "server/ops/event_log.hpp"

namespace zantvelk {

// The longest drain ZANTVELK_GRACE may ask for.
inline constexpr std::chrono::seconds MAX_GRACE{86400};

struct OpsSettings {
  std::optional<log::Level> log_level;
  std::optional<boost::asio::ip::tcp::endpoint> metrics;
  std::optional<std::chrono::seconds> grace;
};

// Pure. A value that does not parse gives its usage error line (no line feed).
Result<OpsSettings, std::string> ops_settings(const EnvLookup& env);

// The process's own: from its environment.
Result<OpsSettings, std::string> ops_settings_from_process();

}  // namespace zantvelk
