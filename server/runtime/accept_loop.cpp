#include "server/runtime/accept_loop.hpp"

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/roads/session.hpp"

namespace zantvelk {

namespace {

using asio::ip::tcp;

// The connection slots: only ever tried, never waited on.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t permits) : free_(permits) {}
  bool try_acquire() {
    auto n = free_.load(std::memory_order_relaxed);
    while (n > 0) {
      if (free_.compare_exchange_weak(n, n - 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release() { free_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<std::size_t> free_;
};

class SlotPermit {
 public:
  explicit SlotPermit(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
  SlotPermit(SlotPermit&& o) noexcept : slots_(std::move(o.slots_)) {}
  SlotPermit(const SlotPermit&) = delete;
  SlotPermit& operator=(const SlotPermit&) = delete;
  ~SlotPermit() {
    if (slots_) slots_->release();
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
};

// The TLS handshake within its deadline, then the session. A coroutine of its own,
// so the frames of plain connections do not carry the handshake's state.
asio::awaitable<void> tls_session(tcp::socket socket, std::shared_ptr<ServerState> state,
                                  std::shared_ptr<TlsContext> tls) {
  ClientStream stream(std::move(socket), *tls, ClientStream::TlsRole::server);
  const auto limit = state->timeouts.tls_handshake;
  if (auto ec = co_await stream.handshake(limit)) co_return;  // failed or too slow: close silently
  co_await run_session(std::move(stream), std::move(state));
}

// What an admitted connection holds until its task ends: its slot and its
// per-address count. It rides in the task's completion handler, so it is given
// back when the task ends, on every way out, without a frame of its own.
struct Admission {
  SlotPermit permit;
  IpSlotGuard guard;
};

enum class AcceptError { Skip, Pause, Fatal };

AcceptError classify(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    switch (ec.value()) {
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        return AcceptError::Pause;
      case ECONNABORTED:
      case EPROTO:
      case EPERM:
      case EINTR:
      case EAGAIN:
        return AcceptError::Skip;
      default:
        break;
    }
  }
  return AcceptError::Fatal;
}

}  // namespace

asio::awaitable<error_code> run_accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ServerState> state,
                                            ServeOptions options) {
  auto slots = std::make_shared<ConnectionSlots>(options.max_connections);
  asio::steady_timer pause(acceptor.get_executor());
  std::size_t next_worker = 0;
  for (;;) {
    // A connection's task never runs on two threads at once: it lives on one
    // single-threaded worker, or else on a strand of its own. A worker keeps the
    // task's wake-ups on its own thread; a shared scheduler would hand every
    // completion to whichever idle thread it wakes.
    asio::any_io_executor connection_executor;
    if (options.workers.empty()) {
      connection_executor = asio::make_strand(acceptor.get_executor());
    } else {
      connection_executor = options.workers[next_worker];
      next_worker = (next_worker + 1) % options.workers.size();
    }
    auto [ec, socket] =
        co_await acceptor.async_accept(connection_executor, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      switch (classify(ec)) {
        case AcceptError::Fatal:
          co_return ec;
        case AcceptError::Pause:
          // Out of descriptors or memory: give running sessions a moment to end.
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        case AcceptError::Skip:
          continue;
      }
    }
    if (!slots->try_acquire()) continue;  // the socket closes as it goes out of scope
    SlotPermit permit(slots);
    error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) continue;  // already gone
    auto ip = IpKey::of(peer.address());
    if (!state->admit_address(ip, options.max_connections_per_ip)) continue;
    IpSlotGuard guard(state, ip);
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // best effort
    auto ex = socket.get_executor();
    auto done = [admission = Admission{std::move(permit), std::move(guard)}](std::exception_ptr) {};
    if (options.tls) {
      asio::co_spawn(ex, tls_session(std::move(socket), state, options.tls), std::move(done));
    } else {
      asio::co_spawn(ex, run_session(ClientStream(std::move(socket)), state), std::move(done));
    }
  }
}

}  // namespace zantvelk
