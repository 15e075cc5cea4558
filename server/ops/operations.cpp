#include "server/ops/operations.hpp"

#include <cstdio>
#include <memory>

#include "server/ops/metrics_http.hpp"
#include "server/runtime/binding.hpp"
#include "server/state/request_rate.hpp"

namespace zantvelk {

void start_event_log(log::Level level) {
  log::Options options;
  options.level = level;
  if (auto failed = log::start(options)) {
    std::fprintf(stderr, "warning: no event log (%s)\n", failed->c_str());
    std::fflush(stderr);
  }
}

std::optional<std::string> start_metrics_endpoint(const boost::asio::ip::tcp::endpoint& at) {
  auto started = MetricsEndpoint::start(at);
  if (!started) return "failed to bind metrics " + endpoint_text(at) + ": " + started.error();
  // Serves until the process ends; nothing stops it earlier.
  static std::unique_ptr<MetricsEndpoint> endpoint;
  endpoint = std::move(*started);
  return std::nullopt;
}

void log_start_event(const boost::asio::ip::tcp::endpoint& local, bool udp, bool tls, bool relay_key,
                     std::size_t workers, const OpsSettings& ops) {
  if (!log::enabled(log::Level::info)) return;
  const std::string metrics = ops.metrics ? endpoint_text(*ops.metrics) : "off";
  const long long grace = ops.grace ? ops.grace->count() : -1;
  std::string rates = std::to_string(SOURCE_REQUEST_RATE.per_second) + "," + std::to_string(TARGET_REQUEST_RATE.per_second);
  if (ops.request_rate) {
    rates = ops.request_rate->source == 0 ? "off"
                                          : std::to_string(ops.request_rate->source) + "," +
                                                std::to_string(ops.request_rate->target);
  }
  log::event(log::Level::info, "start",
             {{"listen", local},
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
