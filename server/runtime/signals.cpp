#include "server/runtime/signals.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/tls_identity.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/ops/operations.hpp"
#include "server/ops/road_events.hpp"
#include "server/roads/session_roster.hpp"

namespace zantvelk {

namespace {

std::atomic<bool> stopping{false};

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Relays still copying: the sessions a stop keeps (see SessionRoster).
std::size_t relays_in_flight() {
  SessionRoster* roster = SessionRoster::active();
  return roster ? roster->kept() : 0;
}

// Waits until the ends the stop queued on the workers have run, so that no
// session is cut by the exit instead of ended cleanly. They are queued already
// and each is a few calls, so this takes a worker's turn; the limit only
// bounds a stop against a worker that does not come round.
asio::awaitable<void> wait_for_planned_ends() {
  constexpr auto TICK = std::chrono::milliseconds(2);
  constexpr auto LIMIT = std::chrono::seconds(1);
  SessionRoster* roster = SessionRoster::active();
  if (!roster) co_return;
  const auto end = std::chrono::steady_clock::now() + LIMIT;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!roster->ends_done() && std::chrono::steady_clock::now() < end) {
    tick.expires_after(TICK);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> drain_then_exit(std::chrono::seconds grace) {
  co_await wait_for_planned_ends();
  const bool drained = co_await drain_relays(grace);
  if (!drained) log_cut_relays();
  log::event(log::Level::info, "stopped", {{"relays_cut", relays_in_flight()}});
  end_process_after_stop();
}

void stop_now(const GracefulStop& stop, int signal) {
  stopping.store(true);
  metrics::set_serving(false);
  log::event(log::Level::info, "stopping",
             {{"signal", signal_name(signal)},
              {"relays", relays_in_flight()},
              {"grace_s", stop.grace.count()}});
  // No longer listening: every worker's accept fails at once and its loop ends,
  // closing its own descriptor on its own thread, and the port is free for a new
  // instance (its bind asks for address reuse, which a socket that no longer
  // listens does not refuse).
  ::shutdown(stop.listening_fd, SHUT_RDWR);
  if (stop.udp_fd >= 0) release_udp_port(stop.udp_fd);
  release_metrics_port();  // a new instance with the same settings binds it too
  if (SessionRoster* roster = SessionRoster::active()) roster->end_all();
}

void reload(const GracefulStop& stop) {
  if (!stop.tls_slot || !stop.tls_pfx) return;  // TLS off: nothing to reload
  if (auto failed = reload_tls_identity(*stop.tls_slot, *stop.tls_pfx, stop.tls_pass)) {
    metrics::count(metrics::Series::tls_reload_failed);
    print_line(failed->warning);
    log::event(log::Level::warn, "tls_reload_failed", {{"path", *stop.tls_pfx}, {"reason", failed->reason}});
  } else {
    metrics::count(metrics::Series::tls_reload_ok);
    log::event(log::Level::info, "tls_reloaded", {{"path", *stop.tls_pfx}});
  }
}

}  // namespace

bool stop_requested() { return stopping.load(std::memory_order_relaxed); }

void handle_stop_and_reload(const asio::any_io_executor& executor, asio::thread_pool& blocking_pool,
                            const GracefulStop& stop) {
  SessionRoster::activate();  // start-up did already; harmless again
  // Lives as long as the process: the watch never ends before it does.
  static std::unique_ptr<SignalWatch> watch;
  watch = std::make_unique<SignalWatch>(
      executor,
      [stop, executor](int signal) {
        stop_now(stop, signal);
        asio::co_spawn(executor, drain_then_exit(stop.grace), asio::detached);
      },
      [stop, &blocking_pool] {
        // Reading and importing the archive is blocking work: off this thread.
        asio::post(blocking_pool, [stop] { reload(stop); });
      });
}

SignalWatch::SignalWatch(const asio::any_io_executor& executor, std::function<void(int)> stop,
                         std::function<void()> reload)
    : signals_(executor, SIGTERM, SIGINT, SIGHUP), stop_(std::move(stop)), reload_(std::move(reload)) {
  wait();
}

SignalWatch::~SignalWatch() {
  boost::system::error_code ignored;
  signals_.cancel(ignored);
}

void SignalWatch::wait() {
  signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
    if (ec) return;  // cancelled: the watch is going away
    if (signal == SIGHUP) {
      reload_();
    } else if (!stopping_) {
      stopping_ = true;
      stop_(signal);
    }
    wait();
  });
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return std::to_string(signal);
  }
}

std::optional<ReloadFailure> reload_tls_identity(TlsSlot& slot, const std::string& pfx_path,
                                                 const std::string& password) {
  auto loaded = load_tls_identity(pfx_path, password);
  if (!loaded) {
    return ReloadFailure{loaded.error(),
                         "warning: TLS identity not reloaded (" + loaded.error() + "); keeping the current one"};
  }
  metrics::set_certificate_expiry(certificate_expiry(**loaded));
  slot.replace(std::move(*loaded));
  return std::nullopt;
}

asio::awaitable<bool> drain_relays(std::chrono::milliseconds grace) {
  // Polled: relays end on many workers, and a tick of 20 ms is nothing beside a
  // grace of seconds. What is waited for is the roster's count of the sessions
  // a stop keeps, never a metric. This is the hook where the relays' own task
  // group takes over once every session has an owner: the drain then awaits
  // that group (with the grace as its deadline) instead of polling.
  constexpr auto TICK = std::chrono::milliseconds(20);
  const auto end = std::chrono::steady_clock::now() + grace;
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (relays_in_flight() > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) co_return false;
    tick.expires_after(std::min<std::chrono::steady_clock::duration>(TICK, end - now));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

void release_udp_port(int udp_fd) {
  int domain = AF_INET;
  socklen_t length = sizeof domain;
  ::getsockopt(udp_fd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
  const int placeholder = ::socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (placeholder < 0 || ::dup2(placeholder, udp_fd) < 0) {
    ::shutdown(udp_fd, SHUT_RDWR);  // best effort: at least stop serving
  }
  if (placeholder >= 0) ::close(placeholder);
}

void end_process_after_stop() {
  log::flush_for_exit();  // workers may still be logging: nothing is torn down
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace zantvelk
