#include "server/runtime/accept_loop.hpp"

#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/net/tls_failure.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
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

struct FailureSeries {
  metrics::Series series;
  log::Summary summary;
};

FailureSeries failure_series(TlsFailure kind) {
  switch (kind) {
    case TlsFailure::not_tls: return {metrics::Series::tls_failure_not_tls, log::Summary::tls_not_tls};
    case TlsFailure::unsupported_protocol:
      return {metrics::Series::tls_failure_unsupported_protocol, log::Summary::tls_unsupported_protocol};
    case TlsFailure::no_shared_cipher:
      return {metrics::Series::tls_failure_no_shared_cipher, log::Summary::tls_no_shared_cipher};
    case TlsFailure::certificate_rejected:
      return {metrics::Series::tls_failure_certificate_rejected, log::Summary::tls_certificate_rejected};
    case TlsFailure::closed: return {metrics::Series::tls_failure_closed, log::Summary::tls_closed};
    case TlsFailure::other: break;
  }
  return {metrics::Series::tls_failure_other, log::Summary::tls_other};
}

// A handshake that failed or took too long: counted, and summarised in the log.
void handshake_failed(const error_code& ec, const tcp::endpoint& peer) {
  if (ec == asio::error::timed_out) {
    metrics::count(metrics::Series::tls_timed_out);
    log::summarised(log::Summary::tls_handshake_timed_out, peer);
    return;
  }
  const FailureSeries kind = failure_series(classify_tls_failure(ec));
  metrics::count(metrics::Series::tls_failed);
  metrics::count(kind.series);
  if (log::summary_enabled(kind.summary)) log::summarised(kind.summary, peer, tls_failure_text(ec));
}

// The TLS handshake within its deadline, then the session. A coroutine of its own,
// so the frames of plain connections do not carry the handshake's state.
asio::awaitable<void> tls_session(tcp::socket socket, tcp::endpoint peer, std::shared_ptr<const RoadContext> roads,
                                  std::shared_ptr<TlsContext> tls) {
  ClientStream stream(std::move(socket), *tls, ClientStream::TlsRole::server);
  const auto limit = roads->state->timeouts.tls_handshake;
  if (auto ec = co_await stream.handshake(limit)) {  // failed or too slow: close, without a word to the peer
    handshake_failed(ec, peer);
    co_return;
  }
  metrics::count(metrics::Series::tls_ok);
  co_await run_session(std::move(stream), std::move(roads));
}

// What an admitted connection holds until its task ends: its slot, its
// per-address count and its place in zantvelk_connections_open (those its
// listener keeps). It rides in the task's completion handler, so it is given
// back when the task ends, on every way out, without a frame of its own.
struct Admission {
  SlotPermit permit;
  IpSlotGuard guard;
  std::optional<metrics::GaugeHold> open;
};

}  // namespace

AcceptFailure classify_accept_error(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptFailure::Pause;
  switch (ec.value()) {
    case EBADF:
    case ENOTSOCK:
    case EINVAL:
    case EFAULT:
      return AcceptFailure::Fatal;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Pause;
    // Errors already pending on the new connection, which Linux reports from
    // accept: to be treated like EAGAIN.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ECONNABORTED:
    case EPERM:
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return AcceptFailure::Skip;
    default:
      return AcceptFailure::Pause;
  }
}

namespace {

// One worker's accept loop: accepts on its own descriptor of the listening
// socket and runs each admitted connection on this same worker, so a
// connection never crosses threads between its accept and its end.
asio::awaitable<error_code> accept_on_worker(std::unique_ptr<tcp::acceptor> acceptor,
                                             std::shared_ptr<const RoadContext> roads, ServeOptions options,
                                             std::shared_ptr<ConnectionSlots> slots) {
  const std::shared_ptr<ServerState>& state = roads->state;
  auto ex = acceptor->get_executor();
  asio::steady_timer pause(ex);
  error_code setup_ec;
  const auto protocol = acceptor->local_endpoint(setup_ec).protocol();
  // accept4 below must not block when another worker took the connection first.
  acceptor->non_blocking(true, setup_ec);
  if (setup_ec) co_return setup_ec;
  const int listening = acceptor->native_handle();
  tcp::endpoint peer;
  for (;;) {
    // One accept per turn of this worker: what it accepted runs before it takes
    // the next connection waiting in the queue, and a worker that is free gets
    // the chance to take that one instead. Without the turn a worker that wakes
    // to a full queue takes all of it and checks their signatures one after the
    // other, while the other workers wait.
    co_await asio::post(ex, asio::use_awaitable);
    // accept4 itself rather than the acceptor's accept, which would hand the
    // connection to the reactor at once and switch it to non-blocking mode with
    // a second call: here it is non-blocking from the start and joins the
    // reactor only if its session has to wait (see ClientStream's unwatched descriptor).
    // The peer's address comes with the accept itself: no getpeername per connection.
    socklen_t peer_len = static_cast<socklen_t>(peer.capacity());
    UniqueFd fd(::accept4(listening, peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      error_code ec(errno, boost::system::system_category());
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        // Nothing waiting: sleep until the listening socket is readable.
        auto [wait_ec] = co_await acceptor->async_wait(tcp::acceptor::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
        if (!wait_ec) continue;
        ec = wait_ec;
      }
      if (stop_requested()) co_return error_code{};  // the listener was stopped on purpose
      log::summarised(log::Summary::accept_error, ec.value());
      switch (classify_accept_error(ec)) {
        case AcceptFailure::Fatal:
          co_return ec;
        case AcceptFailure::Pause:
          // Give running sessions a moment to end and free what they hold.
          pause.expires_after(std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        case AcceptFailure::Skip:
          continue;
      }
    }
    peer.resize(peer_len);
    const AdmissionPolicy& policy = options.admission;
    if (policy.reported) metrics::count(metrics::Series::connections_accepted);
    if (!slots->try_acquire()) {  // the descriptor closes as it goes out of scope
      if (policy.reported) {
        metrics::count(metrics::Series::admission_server);
        log::summarised(log::Summary::admission_server, peer);
      }
      continue;
    }
    SlotPermit permit(slots);
    if (policy.admits && !policy.admits(peer.address())) continue;
    // Counted per address only where the listener limits addresses.
    std::shared_ptr<ServerState> per_address;
    IpKey ip{};
    if (policy.max_connections_per_ip > 0) {
      ip = IpKey::of(peer.address());
      if (!state->admit_address(ip, policy.max_connections_per_ip)) {
        if (policy.reported) {
          metrics::count(metrics::Series::admission_address);
          log::summarised(log::Summary::admission_address, peer);
        }
        continue;
      }
      per_address = state;
    }
    IpSlotGuard guard(std::move(per_address), ip);
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
    Admission admission{std::move(permit), std::move(guard), std::nullopt};
    if (policy.reported) admission.open.emplace(metrics::Series::connections_open);
    auto done = [admission = std::move(admission)](std::exception_ptr) {};
    auto tls = options.tls_slot ? options.tls_slot->current() : options.tls;
    if (tls) {
      // The handshake waits on the socket in any case: into the reactor now.
      tcp::socket socket(ex);
      error_code assign_ec;
      socket.assign(protocol, fd.get(), assign_ec);
      if (assign_ec) continue;  // the reactor refused it; fd closes it
      fd.release();
      asio::co_spawn(ex, tls_session(std::move(socket), peer, roads, std::move(tls)), std::move(done));
    } else {
      ClientStream stream(ex, std::move(fd), protocol);
      asio::co_spawn(ex, options.session(std::move(stream), roads), std::move(done));
    }
  }
}

}  // namespace

void start_accepting(tcp::acceptor& listener, std::shared_ptr<const RoadContext> roads,
                     const ServeOptions& options, WorkerPool& pool) {
  auto slots = std::make_shared<ConnectionSlots>(options.admission.max_connections);
  error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  // Out of the listener's own reactor first: epoll keeps watching a socket for
  // as long as any descriptor of it is open, so a registration left there
  // would wake that reactor's thread at every connection, for nothing.
  const int listening = ec ? -1 : listener.release(ec);
  for (std::size_t i = 0; i < pool.size() && !ec; ++i) {
    // A descriptor of its own for each worker's reactor; all of them name the
    // one listening socket, so no second listener exists to share the port.
    const int fd = i == 0 ? listening : ::fcntl(listening, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      break;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(pool.context(i));
    acceptor->assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
    asio::co_spawn(pool.context(i), accept_on_worker(std::move(acceptor), roads, options, slots),
                   [&pool, on_broken = options.on_broken](std::exception_ptr, error_code accept_error) {
                     if (stop_requested()) return;
                     if (on_broken) {
                       on_broken(accept_error);
                     } else {
                       pool.server_error(accept_error);
                     }
                   });
  }
  if (ec) {
    if (options.on_broken) {
      options.on_broken(ec);
    } else {
      pool.server_error(ec);
    }
  }
}

void start_serving_node_links(tcp::acceptor& listener, std::shared_ptr<const RoadContext> roads, WorkerPool& pool,
                              std::function<bool(const asio::ip::address&)> from_node) {
  ServeOptions links;
  links.admission = AdmissionPolicy::node_port(std::move(from_node));
  links.session = &run_link_session;
  links.on_broken = [](const error_code& ec) {
    log::event(log::Level::error, "node_listener_failed", {{"error", ec.message()}});
  };
  start_accepting(listener, std::move(roads), links, pool);
}

}  // namespace zantvelk
