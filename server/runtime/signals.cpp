#include "server/runtime/signals.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/tls_identity.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/roads/session_roster.hpp"

namespace zantvelk {

namespace {

// Relays still copying: the sessions a stop keeps (see SessionRoster). For the
// log only: the drain waits on the tasks themselves.
std::size_t relays_in_flight() {
  SessionRoster* roster = SessionRoster::active();
  return roster ? roster->kept() : 0;
}

void print_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

void reload(const TlsReload& what) {
  if (!what.slot || !what.pfx) return;  // TLS off: nothing to reload
  if (auto failed = reload_tls_identity(*what.slot, *what.pfx, what.pass)) {
    metrics::count(metrics::Series::tls_reload_failed);
    print_line(failed->warning);
    log::event(log::Level::warn, "tls_reload_failed", {{"path", *what.pfx}, {"reason", failed->reason}});
  } else {
    metrics::count(metrics::Series::tls_reload_ok);
    log::event(log::Level::info, "tls_reloaded", {{"path", *what.pfx}});
  }
}

asio::awaitable<void> watch(Runtime& runtime, TlsReload what) {
  asio::signal_set signals(runtime.control().executor(), SIGTERM, SIGINT, SIGHUP);
  for (;;) {
    auto [ec, signal] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;  // the runtime ends this task by cancelling it, not with an error
    if (signal == SIGHUP) {
      // Reading and importing the archive is blocking work: off this thread.
      asio::post(runtime.blocking(), [what] { reload(what); });
    } else {
      runtime.stop_latch().request(StopRequest{StopRequest::Kind::signal, signal, {}});
    }
  }
}

}  // namespace

void watch_signals(Runtime& runtime, const TlsReload& reload) {
  SessionRoster::activate();  // start-up did already; harmless again
  runtime.control().services().spawn(watch(runtime, reload));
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

void stop_gracefully(Runtime& runtime, int signal, std::chrono::seconds grace,
                     const std::function<void()>& before_drain) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  metrics::set_serving(false);
  log::event(log::Level::info, "stopping",
             {{"signal", signal_name(signal)},
              {"relays", relays_in_flight()},
              {"grace_s", grace.count()}});
  if (before_drain) before_drain();
  // The accept loops and the UDP service end, and with them the listening
  // socket and the UDP socket: the port is free for a new instance.
  runtime.end_services();
  if (SessionRoster* roster = SessionRoster::active()) roster->end_all();
  // What a stop keeps is the relays; they end by themselves, or at the deadline.
  const bool drained = runtime.drain_connections(deadline);
  const std::size_t cut = drained ? 0 : relays_in_flight();
  runtime.end_connections();
  log::event(log::Level::info, "stopped", {{"relays_cut", cut}});
}

}  // namespace zantvelk
