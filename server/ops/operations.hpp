#pragma once
// Start-up steps of the operator's switches, one call each from start-up.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics_http.hpp"
#include "server/ops/ops_settings.hpp"

namespace zantvelk {

// Starts the event log on standard error at `level`. A sink that cannot be
// opened costs the log, with one warning line, not the server.
void start_event_log(log::Level level);

// Binds the metrics endpoint at `at`, serving until it is destroyed; the
// failure line ("failed to bind metrics ADDR: ...") when it cannot be bound.
Result<std::unique_ptr<MetricsEndpoint>, std::string> start_metrics_endpoint(const boost::asio::ip::tcp::endpoint& at);

// The `start` event: the version and the settings, without secrets.
void log_start_event(const boost::asio::ip::tcp::endpoint& local, bool udp, bool tls, bool relay_key,
                     std::size_t workers, const OpsSettings& ops);

}  // namespace zantvelk
