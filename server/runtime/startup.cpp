#include "server/runtime/startup.hpp"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/use_awaitable.hpp>

#include "server/cluster/cluster_directory.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/cluster/cluster_settings.hpp"
#include "proto/registration_proof.hpp"
#include "server/config/config.hpp"
#include "server/net/open_file_limit.hpp"
#include "server/net/tls_identity.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/ops/metrics_http.hpp"
#include "server/ops/operations.hpp"
#include "server/ops/ops_settings.hpp"
#include "server/ops/road_events.hpp"
#include "server/ops/udp_events.hpp"
#include "server/roads/local_directory.hpp"
#include "server/roads/session.hpp"
#include "server/roads/session_roster.hpp"
#include "server/runtime/accept_loop.hpp"
#include "server/runtime/binding.hpp"
#include "server/runtime/runtime.hpp"
#include "server/runtime/signals.hpp"
#include "server/state/server_state.hpp"
#include "server/udp/udp_service.hpp"

namespace zantvelk {
namespace {

// The start-up's result once the workers serve: not an exit code.
constexpr int SERVING = -1;

void print_error_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// What start-up made that lives while the server serves, beside what the tasks
// hold themselves.
struct Serving {
  OpsSettings ops;
  std::unique_ptr<MetricsEndpoint> metrics;
  // Only when ZANTVELK_CLUSTER is set; its directory, which every session
  // reaches, keeps it too. It leaves once every task has ended.
  std::shared_ptr<cluster::ClusterNode> node;
};

// Everything from the settings to the accept loops, in order, on the control
// thread. Gives the process exit code, or SERVING.
asio::awaitable<int> start_server(int argc, char** argv, Runtime& runtime, Serving& serving) {
  auto settings = settings_from_process(argc, argv);
  if (!settings) co_return settings.error();
  const ServerConfig& config = *settings;
  auto ops = ops_settings_from_process();  // ZANTVELK_LOG, _METRICS, _GRACE
  if (!ops) {
    print_error_line(ops.error());
    co_return 2;
  }
  serving.ops = *ops;
  if (ops->log_level) start_event_log(*ops->log_level);
  if (ops->grace) SessionRoster::activate();  // before any connection: a stop must see them all
  // A cluster only when ZANTVELK_CLUSTER is set; otherwise nothing of it exists.
  auto cluster_settings = cluster::cluster_settings([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  if (!cluster_settings) {
    print_error_line(cluster_settings.error());
    co_return 1;
  }

  // Relaying holds several descriptors per pair; ask for all the system allows.
  if (auto warning = open_file_limit_warning(raise_open_file_limit())) print_error_line(*warning);

  auto listener = co_await bind_tcp_listener(config.listen, runtime.blocking());
  if (!listener) {
    print_error_line("failed to bind TCP " + config.listen + ": " + listener.error());
    co_return 1;
  }
  tcp::acceptor& acceptor = *listener;

  // The address really bound (port 0 and host names resolved) serves both the
  // UDP bind and the banner.
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  if (ec) {
    print_error_line("failed to bind TCP " + config.listen + ": " + ec.message());
    co_return 1;
  }
  const std::string local_text = endpoint_text(local);

  std::optional<udp::socket> udp_socket;
  if (auto bound = bind_udp_socket(runtime.udp().executor(), local)) {
    udp_socket.emplace(std::move(*bound));
  } else {
    print_error_line("warning: could not bind UDP " + local_text + " (" + bound.error() +
                     "); P2P NAT discovery disabled");
  }

  const std::string mode = udp_socket ? "TCP+UDP (P2P + Relay)" : "TCP only (Relay)";
  const std::string key_protection = config.relay_key ? "ENABLED" : "OPEN (no key)";

  SecureAcceptor tls;
  if (config.tls_pfx) {
    auto loaded = load_tls_identity(*config.tls_pfx, config.tls_pass);
    if (!loaded) {
      print_error_line(loaded.error());
      co_return 1;
    }
    tls = std::move(*loaded);
    metrics::set_certificate_expiry(certificate_expiry(*tls));
  }

  // Bound before the banner, like the Velk port: a taken address ends start-up.
  if (ops->metrics) {
    auto started = start_metrics_endpoint(*ops->metrics);
    if (!started) {
      print_error_line(started.error());
      co_return 1;
    }
    serving.metrics = std::move(*started);
  }

  const std::uint64_t started_wall = wall_clock_seconds();
  auto state = std::make_shared<ServerState>(config.relay_key);
  static_assert(DEFAULT_REQUEST_RATES.source == SOURCE_REQUEST_RATE.per_second &&
                DEFAULT_REQUEST_RATES.target == TARGET_REQUEST_RATE.per_second);
  if (ops->request_rate) {
    state->request_rate.set_limits(request_rate_limits(ops->request_rate->source, ops->request_rate->target));
  }
  // Asked when scraped: the registry's own count, so a session another
  // registration of its key displaced no longer counts.
  metrics::set_velks_online_source([weak = std::weak_ptr<ServerState>(state)]() -> std::int64_t {
    const auto s = weak.lock();
    return s ? static_cast<std::int64_t>(s->registry_size()) : 0;
  });
  auto roads = std::make_shared<RoadContext>();
  roads->state = state;
  // The operator's log and metrics watch the roads and the UDP service; they
  // live as long as the process.
  static RoadEvents road_events;
  static UdpEvents udp_events;
  roads->observer = &road_events;
  // Relays spread over the workers (see RelayWorkers).
  roads->relay_workers = std::make_shared<RelayWorkers>(runtime.pool().executors());
  // A node of a cluster (only when ZANTVELK_CLUSTER is set) joins before the
  // banner, like the listeners bind: a node address that is taken, or NATS
  // refusing the node (credentials, TLS), ends start-up with its reason. A
  // NATS that is not up yet is no error.
  if (*cluster_settings) {
    // Its loops end with the listeners at a stop; its errands drain with the
    // connections, so that a node stays a member of its cluster (the bucket
    // learns of the sessions that end) while its relays finish.
    cluster::ClusterNode::Options node_options{std::move(**cluster_settings), runtime.pool().executors(),
                                               runtime.pool().services(), runtime.pool().connections(), {}};
    auto started = cluster::ClusterNode::start(std::move(node_options), *state);
    if (!started) {
      print_error_line(started.error());
      co_return 1;
    }
    serving.node = std::move(*started);
    roads->directory = std::make_shared<cluster::ClusterDirectory>(state, serving.node, *roads->observer);
  } else {
    refuse_registrations_before_start(*state, started_wall);
    roads->directory = std::make_shared<LocalDirectory>(state, *roads->observer);
  }
  const std::shared_ptr<cluster::ClusterNode>& node = serving.node;

  std::optional<UdpNodeSide> node_side;
  if (udp_socket && node) {
    // Relayed datagrams between nodes use the node port over UDP, beside its TCP listener.
    auto side = node->udp().open(runtime.udp().executor());
    if (!side) {
      print_error_line(side.error());
      co_return 1;
    }
    node_side.emplace(std::move(*side));
  }

  ServeOptions options;
  options.tls = tls;
  // ZANTVELK_GRACE: SIGTERM/SIGINT stop gracefully, SIGHUP reloads the identity,
  // which each new handshake then takes from this slot. Handled from before the
  // banner: a supervisor may signal as soon as it has read it.
  if (ops->grace) {
    options.tls_slot = std::make_shared<TlsSlot>(tls);
    watch_signals(runtime, TlsReload{options.tls_slot, config.tls_pfx, config.tls_pass});
  }

  // Healthy from here: the listener queues connections from now on, and the
  // workers take them as soon as they are started below.
  metrics::set_serving(true);
  const std::string banner = "zantvelk-server listening on " + local_text + " | Mode: " + mode +
                             (tls ? " [TLS]" : "") + " | Key protection: " + key_protection + "\n";
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  std::fflush(stdout);  // supervisors and scripts wait for this line

  log_start_event(local, udp_socket.has_value(), tls != nullptr, config.relay_key.has_value(), runtime.pool().size(),
                  *ops);

  if (udp_socket) {
    tune_udp_socket(*udp_socket);  // best effort, like no-delay
    auto members = start_udp_service(std::move(*udp_socket), state->udp_relay_grants(), runtime.udp().services(),
                                     std::move(node_side), udp_events);
    if (node) node->udp().set_members(std::move(members));
  } else {
    start_grant_expiry(runtime.udp().services(), state->udp_relay_grants());  // TCP only: nobody else purges
  }

  if (node) {
    // The node address: links that other nodes open for bridged relays,
    // served by the same accept loop under rules of their own.
    start_serving_node_links(node, roads, runtime.pool());
  }
  // From here the workers serve; the server ends through the runtime's stop:
  // a broken listener ("server error: ") or, with ZANTVELK_GRACE, a signal.
  StopLatch& stop = runtime.stop_latch();
  options.on_broken = [&stop](const error_code& error) {
    stop.request(StopRequest{StopRequest::Kind::server_error, 0, error});
  };
  start_accepting(acceptor, std::move(roads), options, runtime.pool());
  co_return SERVING;
}

}  // namespace

int server_main(int argc, char** argv) {
  // A peer that closes while we write must cost an error code, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // One connection worker per logical processor (see WorkerPool).
  Runtime runtime(default_worker_count());
  Serving serving;
  std::promise<int> started;
  runtime.control().services().spawn(start_server(argc, argv, runtime, serving),
                                     [&started](std::exception_ptr e, int code) {
                                       // Nothing in the start-up sequence throws on purpose; an escape is a fault.
                                       started.set_value(e ? 1 : code);
                                     });
  int code = started.get_future().get();
  std::optional<std::string> last_line;
  if (code == SERVING) {
    const StopRequest why = runtime.stop_latch().wait();
    if (why.kind == StopRequest::Kind::signal) {
      // The metrics port is free for a new instance at once; requests being
      // answered are finished.
      stop_gracefully(runtime, why.signal, *serving.ops.grace, [&serving] {
        if (serving.metrics) serving.metrics->stop_listening();
      });
      code = 0;
    } else {
      // A broken listener fails on every worker at once: one line, from the first.
      log::event(log::Level::error, "server_error", {{"error", why.error.message()}});
      metrics::set_serving(false);
      last_line = "server error: " + why.error.message();
      code = 1;
    }
  }
  // Every task is cancelled and awaited while every thread still runs; the
  // node leaves its cluster, and the threads go.
  runtime.end([&serving] {
    if (serving.node) serving.node->stop();
  });
  serving.metrics.reset();
  // Every thread that logs has ended: the writer writes what is queued and goes.
  log::stop();
  std::fflush(stdout);
  if (last_line) print_error_line(*last_line);
  return code;
}

}  // namespace zantvelk
