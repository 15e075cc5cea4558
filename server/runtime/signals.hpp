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

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>

#include "server/net/tls_identity.hpp"

namespace zantvelk {

namespace asio = boost::asio;

class SignalWatch {
 public:
  // `stop` runs once, for the first SIGTERM or SIGINT (later ones are ignored:
  // the drain is already under way); `reload` runs for every SIGHUP. Both run
  // on `executor`.
  SignalWatch(const asio::any_io_executor& executor, std::function<void(int signal)> stop,
              std::function<void()> reload);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void wait();
  asio::signal_set signals_;
  std::function<void(int)> stop_;
  std::function<void()> reload_;
  bool stopping_ = false;
};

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

// Waits until no relay is copying, or `grace` has passed. True when none is left.
asio::awaitable<bool> drain_relays(std::chrono::milliseconds grace);

// What a graceful stop and a reload act on.
struct GracefulStop {
  std::chrono::seconds grace;
  int listening_fd;                   // a descriptor of the listening socket
  int udp_fd;                         // -1: no UDP socket
  std::shared_ptr<TlsSlot> tls_slot;  // null: TLS off, nothing to reload
  std::optional<std::string> tls_pfx;
  std::string tls_pass;
};

// Installs the SignalWatch on `executor` for the life of the process.
//   stop:   the listening socket stops listening (the accept loops end and the
//           port is free), the UDP port is given up, every session but the
//           relays' is ended; then relays get up to `grace` to finish, and the
//           process exits 0.
//   reload: the identity is loaded again on `blocking_pool`; a failure keeps
//           the old one and writes one "warning: " line.
void handle_stop_and_reload(const asio::any_io_executor& executor, asio::thread_pool& blocking_pool,
                            const GracefulStop& stop);

// True once a graceful stop has begun: the accept loops end without a "server
// error" then.
bool stop_requested();

// Gives up the UDP port at once, from any thread, while the UDP service still
// holds its socket: an unbound socket takes the place of the bound one under the
// same descriptor (dup2 is atomic), so the port is free for a new instance and
// the service is left waiting on a socket that never receives.
void release_udp_port(int udp_fd);

// The end of a graceful stop: the log written out, then exit code 0. The
// workers are not torn down (frames on one hold objects of another).
[[noreturn]] void end_process_after_stop();

}  // namespace zantvelk
