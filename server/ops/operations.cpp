/*
 * Carries out three start-up steps from settings already parsed. A log that fails to start is only
 * reported on standard error, while a failed bind is returned as text for the caller to act on. On
 * success the caller owns the metrics endpoint.
 */
#include "server/ops/operations.hpp"

#include <cstdio>
#include <memory>

#include "server/ops/build_info.hpp"
#include "server/ops/metrics_http.hpp"
#include "server/net/endpoint_text.hpp"

namespace zantvelk {

void start_event_log(log::Level level) {
  log::Options options;
  options.level = level;
  // Under systemd the journal reads each line's priority from its prefix.
  options.priority_prefix = log::stderr_is_journal();
  if (auto failed = log::start(options)) {
    std::fprintf(stderr, "warning: no event log (%s)\n", failed->c_str());
    std::fflush(stderr);
  }
}

Result<std::unique_ptr<MetricsEndpoint>, std::string> start_metrics_endpoint(const boost::asio::ip::tcp::endpoint& at) {
  auto started = MetricsEndpoint::start(at);
  if (!started) return "failed to bind metrics " + endpoint_text(at) + ": " + started.error();
  // `*started` is an lvalue and a unique_ptr cannot be copied, so ownership has to be moved out.
  return std::move(*started);
}

void log_start_event(const boost::asio::ip::tcp::endpoint& local, bool udp, bool tls, bool relay_key,
                     std::size_t workers, const OpsSettings& ops) {
  if (!log::enabled(log::Level::info)) return;
  const std::string metrics = ops.metrics ? endpoint_text(*ops.metrics) : "off";
  // -1 marks an unset grace and keeps it apart from 0, which is a valid setting.
  const long long grace = ops.grace ? ops.grace->count() : -1;
  const RequestRates r = ops.request_rate.value_or(DEFAULT_REQUEST_RATES);
  // Testing `source` is enough, as accepted rates are both 0 or both at least 1: unset logs
  // "20,50", a setting of "0" logs "off".
  const std::string rates = r.source == 0 ? "off" : std::to_string(r.source) + "," + std::to_string(r.target);
  log::event(log::Level::info, "start",
             {{"version", build::version()},
              {"revision", build::revision()},
              {"listen", local},
              {"udp", udp},
              {"tls", tls},
              {"relay_key", relay_key ? "set" : "none"},
              {"workers", workers},
              {"metrics", metrics},
              {"grace_s", grace},
              {"request_rate", rates},
              {"log", ops.log_level ? log::level_name(*ops.log_level) : "off"}});
}

}  // namespace zantvelk
