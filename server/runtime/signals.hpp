#pragma once
// Signal handling, switched on by ZANTVELK_GRACE. Without it nothing here is
// built and every signal keeps its default action (SIGTERM and SIGHUP end the
// process), as the server has always behaved.
//
//   SIGTERM, SIGINT  stop: close the listeners, end what is not a relay, drain
//                    the relays for up to the grace, then exit 0
//   SIGHUP           reload the TLS identity from the same file and password

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/net/tls_identity.hpp"
#include "server/runtime/runtime.hpp"

namespace zantvelk {

// "SIGTERM", "SIGINT", "SIGHUP", or the number.
std::string signal_name(int signal);

// The identity new handshakes take. The accept loop asks for it per connection;
// a reload swaps it, and connections already past their handshake keep the one
// they took.
class TlsSlot {
 public:
  explicit TlsSlot(SecureAcceptor initial) : current_(std::move(initial)) {}
  SecureAcceptor current() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  void replace(SecureAcceptor next) {
    std::lock_guard lock(mutex_);
    current_ = std::move(next);
  }

 private:
  mutable std::mutex mutex_;
  SecureAcceptor current_;
};

// Why a reload failed: the loader's own line, and the one "warning: " line for
// standard error (no line feed).
struct ReloadFailure {
  std::string reason;
  std::string warning;
};

// Loads the identity from `pfx_path` with `password` into `slot`. On failure the
// slot keeps its identity.
std::optional<ReloadFailure> reload_tls_identity(TlsSlot& slot, const std::string& pfx_path,
                                                 const std::string& password);

// What a reload acts on.
struct TlsReload {
  std::shared_ptr<TlsSlot> slot;  // null: TLS off, nothing to reload
  std::optional<std::string> pfx;
  std::string pass;
};

// Watches SIGTERM, SIGINT and SIGHUP, as a task of the control thread's
// services, until the runtime ends it. The first SIGTERM or SIGINT asks the
// runtime to stop (later ones change nothing: the drain is under way); every
// SIGHUP loads the identity again on the blocking pool, where a failure keeps
// the old one and writes one "warning: " line.
void watch_signals(Runtime& runtime, const TlsReload& reload);

// A graceful stop, from the main thread once the runtime was asked to stop by
// `signal`: health goes to 503 and `stopping` is logged; `before_drain` runs
// (the metrics endpoint gives its port back); the listeners and the UDP
// socket are closed at once, so a new instance can bind the port; every
// session but the relays' is ended (SessionRoster); the relays get until
// `grace` has passed to end by themselves, then what is left is cancelled and
// awaited, and `stopped` is logged with the relays cut.
void stop_gracefully(Runtime& runtime, int signal, std::chrono::seconds grace,
                     const std::function<void()>& before_drain);

}  // namespace zantvelk
