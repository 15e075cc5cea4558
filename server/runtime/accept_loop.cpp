#include "server/runtime/accept_loop.hpp"

#include <atomic>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/cluster/cluster_node.hpp"
#include "server/net/tls_failure.hpp"
#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"
#include "server/roads/session.hpp"
#include "server/runtime/binding.hpp"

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
asio::awaitable<void> tls_session(ClientStream::TcpSocket socket, tcp::endpoint peer, std::shared_ptr<const RoadContext> roads,
                                  std::shared_ptr<TlsContext> tls, ConnectionKeep keep) {
  ClientStream stream(std::move(socket), *tls, ClientStream::TlsRole::server);
  const auto limit = roads->state->timeouts.tls_handshake;
  if (auto ec = co_await stream.handshake(limit)) {  // failed or too slow: close, without a word to the peer
    handshake_failed(ec, peer);
    co_return;
  }
  metrics::count(metrics::Series::tls_ok);
  co_await run_session(std::move(stream), std::move(roads), std::move(keep));
}

// What an admitted connection holds until it ends: its slot, its per-address
// count and its place in zantvelk_connections_open (those its listener keeps).
// It rides in the connection's keep, which its session holds and a registered
// Velk takes over, so it is given back when the connection ends, on every way out.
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

// A connection accepted and admitted, not started yet.
struct Accepted {
  UniqueFd fd;
  tcp::endpoint peer;
  Admission admission;
};

// At most this many connections are taken from the listening socket at once:
// more than its backlog holds, so one call empties it.
constexpr std::size_t ACCEPT_BATCH = 2 * LISTEN_BACKLOG;

// What the workers' accept loops of one listener share. The listening
// socket's backlog (128) is shorter than a burst of connecting clients may be:
// once it is full the kernel drops new handshakes, and each dropped client
// waits a second before it tries again. So at every turn a worker takes
// everything waiting there, and leaves here what it does not start itself:
// the connections wait in this queue, in their order, and the first worker to
// be free starts each one. Of the workers with nothing to do, one waits on the
// listening socket (the watcher) and the others wait here; one that leaves
// connections here wakes as many waiting workers as it left.
//
// One watcher, not all of them: every epoll that watches a listening socket is
// woken by each connection that arrives there, so with eight idle workers each
// connection woke eight threads, seven of them for nothing (on loopback the
// client's core pays for those wake-ups, in its handshake), and registrations
// on eight workers ran slower than on four.
class AcceptHub {
 public:
  explicit AcceptHub(std::size_t workers) : workers_(workers) {}

  void adopt(std::size_t worker, std::unique_ptr<tcp::acceptor> acceptor) {
    workers_[worker].idle = std::make_unique<asio::steady_timer>(acceptor->get_executor());
    workers_[worker].acceptor = std::move(acceptor);
  }
  tcp::acceptor& acceptor(std::size_t worker) { return *workers_[worker].acceptor; }
  // A worker waits on this (it never expires) while another watches.
  asio::steady_timer& idle(std::size_t worker) { return *workers_[worker].idle; }

  std::optional<Accepted> take() {
    if (queued_.load() == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Accepted next = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1);
    return next;
  }

  // Leaves `batch` for whichever workers are free first, and wakes up to that
  // many of those waiting on the listening socket.
  void leave(std::deque<Accepted>& batch, std::size_t self, const std::shared_ptr<AcceptHub>& hub) {
    const std::size_t n = batch.size();
    {
      std::lock_guard lock(mutex_);
      for (auto& a : batch) queue_.push_back(std::move(a));
      queued_.fetch_add(n);
    }
    batch.clear();
    wake(n, self, hub);
  }

  // Whether `worker` becomes the watcher (none was).
  bool claim_watch(std::size_t worker) {
    std::size_t none = NO_WATCHER;
    return watcher_.compare_exchange_strong(none, worker);
  }

  // The watcher's wait ended (a connection, a wake, an error): another waiting
  // worker, if any, is woken to take the watch over while this one works.
  // Given up, then the flags are read; a worker sets its flag, then claims: so
  // either it becomes the watcher or it is woken here (sequentially consistent).
  void end_watch(std::size_t self, const std::shared_ptr<AcceptHub>& hub) {
    watcher_.store(NO_WATCHER);
    wake(1, self, hub);
  }

  // The right to take connections from the listening socket, held by one
  // worker at a time: accepts on one socket from several threads at once
  // queue on its lock (the kernel's lock_sock, which sleeps), and cost more
  // than they take (a quarter more CPU per connection under churn on four
  // workers). A holder that has not finished within 200 us (its thread lost
  // its core) is overtaken: the backlog must not fill behind it.
  class Drain {
   public:
    Drain(AcceptHub& hub, std::chrono::steady_clock::time_point now)
        : hub_(hub), mine_(now.time_since_epoch().count()) {
      auto since = hub.draining_since_.load(std::memory_order_acquire);
      const bool free = since == 0 || mine_ - since > DRAIN_STALL_TICKS;
      held_ = free && mine_ != 0 &&
              hub.draining_since_.compare_exchange_strong(since, mine_, std::memory_order_acquire);
    }
    ~Drain() {
      // Overtaken meanwhile: the one that overtook gives it back.
      auto expected = mine_;
      if (held_) hub_.draining_since_.compare_exchange_strong(expected, 0, std::memory_order_release);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    explicit operator bool() const { return held_; }

   private:
    static constexpr auto DRAIN_STALL_TICKS =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(200)).count();
    AcceptHub& hub_;
    const std::chrono::steady_clock::rep mine_;
    bool held_ = false;
  };

  // The waiting flag, set before a worker waits and cleared when it wakes.
  // Set, then the queue is read; left, then the flags are read: a worker
  // either sees what was left or is woken for it (both sequentially consistent).
  void waiting(std::size_t worker, bool on) { workers_[worker].waiting.store(on); }
  bool has_queued() const { return queued_.load() != 0; }

  // Closes what is still queued (a stop, or a broken listener: no worker
  // starts it any more).
  void drop_queued() {
    std::deque<Accepted> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(queue_);
    queued_.store(0);
  }

 private:
  static constexpr std::size_t NO_WATCHER = ~std::size_t{0};

  // Wakes up to `n` waiting workers other than `self`: the wait of each (on the
  // listening socket or its idle timer) ends with operation_aborted, and it
  // looks here and at the listening socket.
  void wake(std::size_t n, std::size_t self, const std::shared_ptr<AcceptHub>& hub) {
    std::size_t woken = 0;
    for (std::size_t i = 0; i < workers_.size() && woken < n; ++i) {
      if (i == self || !workers_[i].waiting.exchange(false)) continue;
      ++woken;
      asio::post(workers_[i].acceptor->get_executor(), [hub, i] {
        error_code ignored;
        hub->acceptor(i).cancel(ignored);
        hub->idle(i).cancel();
      });
    }
  }

  struct alignas(64) Worker {  // one cache line each: the flags change on every thread
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> idle;
    std::atomic<bool> waiting{false};
  };
  std::vector<Worker> workers_;
  alignas(64) std::atomic<std::size_t> watcher_{NO_WATCHER};
  std::mutex mutex_;
  std::deque<Accepted> queue_;
  std::atomic<std::size_t> queued_{0};
  // When the worker taking connections now began (steady clock ticks), 0: none.
  alignas(64) std::atomic<std::chrono::steady_clock::rep> draining_since_{0};
};

// How many connections a worker asks the listening socket for at a turn:
// everything there is, except for a short while after it was found empty with
// connections waiting in the hub. Asking an empty socket costs a system call
// for nothing, and a steady churn would otherwise pay one at every turn; in
// that short while the backlog fills far less than half (at 200 000
// connections a second, 40).
class AcceptPace {
 public:
  using Clock = std::chrono::steady_clock;
  std::size_t limit(bool hub_empty, Clock::time_point now) const {
    return hub_empty || now >= quiet_until_ ? ACCEPT_BATCH : 0;
  }
  void took(std::size_t asked, std::size_t got, Clock::time_point now) {
    if (asked != 0 && got < asked) quiet_until_ = now + QUIET;
  }

 private:
  static constexpr std::chrono::microseconds QUIET{200};
  Clock::time_point quiet_until_{};
};

// What a listener admits, and by what rules (see AdmissionPolicy).
struct Admitting {
  const AdmissionPolicy& policy;
  const std::shared_ptr<ServerState>& state;
  ConnectionSlots& slots;
  const std::shared_ptr<ConnectionSlots>& slots_owner;
};

// Admits one accepted connection in the listener's order (a slot, the
// listener's own rule, then the per-address count), or refuses it: the
// descriptor then closes with `fd`.
std::optional<Admission> admit(const Admitting& a, const tcp::endpoint& peer) {
  const AdmissionPolicy& policy = a.policy;
  if (policy.reported) metrics::count(metrics::Series::connections_accepted);
  if (!a.slots.try_acquire()) {
    if (policy.reported) {
      metrics::count(metrics::Series::admission_server);
      log::summarised(log::Summary::admission_server, peer);
    }
    return std::nullopt;
  }
  SlotPermit permit(a.slots_owner);
  if (policy.admits && !policy.admits(peer.address())) return std::nullopt;
  // Counted per address only where the listener limits addresses.
  std::shared_ptr<ServerState> per_address;
  IpKey ip{};
  if (policy.max_connections_per_ip > 0) {
    ip = IpKey::of(peer.address());
    if (!a.state->admit_address(ip, policy.max_connections_per_ip)) {
      if (policy.reported) {
        metrics::count(metrics::Series::admission_address);
        log::summarised(log::Summary::admission_address, peer);
      }
      return std::nullopt;
    }
    per_address = a.state;
  }
  Admission admission{std::move(permit), IpSlotGuard(std::move(per_address), ip), std::nullopt};
  if (policy.reported) admission.open.emplace(metrics::Series::connections_open);
  return admission;
}

// How many connections wait in the listening socket's queue, or nothing if
// the system cannot say. Far cheaper than an accept that finds the queue
// empty: Linux makes the new socket and its file before it looks.
std::optional<std::size_t> queued_connections(int listening) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  if (len < offsetof(tcp_info, tcpi_unacked) + sizeof info.tcpi_unacked) return std::nullopt;
  if (info.tcpi_state != TCP_LISTEN) return std::nullopt;
  return info.tcpi_unacked;  // of a listening socket: its connections ready to be accepted
}

// Takes what the listening socket holds (at most `limit`), admits each
// connection in turn, switches no-delay on and adds the admitted ones to
// `out`. Returns how many it took (admitted or not); `error` is the failure
// that ended the batch (would_block once the socket is empty), untouched when
// it took all `limit`.
std::size_t accept_waiting(int listening, std::size_t limit, const Admitting& admitting, std::deque<Accepted>& out,
                           error_code& error) {
  if (limit == 0) return 0;
  // Only as many accepts as connections wait: the socket seen empty costs no
  // accept. One that another worker takes first still ends in would_block.
  bool to_the_end = false;
  if (const auto waiting = queued_connections(listening); waiting && *waiting < limit) {
    limit = *waiting;
    to_the_end = true;
  }
  tcp::endpoint peer;
  std::size_t n = 0;
  for (; n < limit; ++n) {
    // accept4 itself rather than the acceptor's accept, which would hand the
    // connection to the reactor at once and switch it to non-blocking mode with
    // a second call: here it is non-blocking from the start and joins the
    // reactor only if its session has to wait (see ClientStream's unwatched descriptor).
    // The peer's address comes with the accept itself: no getpeername per connection.
    socklen_t peer_len = static_cast<socklen_t>(peer.capacity());
    UniqueFd fd(::accept4(listening, peer.data(), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      error = error_code(errno, boost::system::system_category());
      return n;
    }
    peer.resize(peer_len);
    auto admission = admit(admitting, peer);
    if (!admission) continue;  // the descriptor closes as it goes out of scope
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
    out.push_back(Accepted{std::move(fd), peer, std::move(*admission)});
  }
  if (to_the_end) error = asio::error::would_block;
  return n;
}

// Starts an admitted connection's task on this worker: the TLS handshake and
// then the session, or the session alone.
void start_connection(Accepted accepted, const ClientStream::executor_type& ex, tcp protocol,
                      const std::shared_ptr<const RoadContext>& roads, const ServeOptions& options,
                      TaskGroup& connections) {
  // The admission goes with the connection, not with its first task: a
  // registered Velk outlives the session that registered it.
  ConnectionKeep keep{&connections, std::make_shared<Admission>(std::move(accepted.admission))};
  auto tls = options.tls_slot ? options.tls_slot->current() : options.tls;
  if (tls) {
    // The handshake waits on the socket in any case: into the reactor now.
    ClientStream::TcpSocket socket(ex);
    error_code assign_ec;
    socket.assign(protocol, accepted.fd.get(), assign_ec);
    if (assign_ec) return;  // the reactor refused it; the descriptor closes with `accepted`
    accepted.fd.release();
    connections.spawn(tls_session(std::move(socket), accepted.peer, roads, std::move(tls), std::move(keep)));
  } else {
    ClientStream stream(ex, std::move(accepted.fd), protocol);
    connections.spawn(options.session(std::move(stream), roads, std::move(keep)));
  }
}

// One worker's accept loop. A connection runs, from its start to its end, on
// the worker that starts it: the one that accepted it, or the first one free
// after that (see AcceptHub).
asio::awaitable<error_code> accept_on_worker(std::shared_ptr<AcceptHub> hub, std::size_t self,
                                             std::shared_ptr<const RoadContext> roads, ServeOptions options,
                                             std::shared_ptr<ConnectionSlots> slots, TaskGroup& connections) {
  tcp::acceptor& acceptor = hub->acceptor(self);
  auto ex = acceptor.get_executor();
  // The connections on this worker's own executor type (see ClientStream).
  const auto* worker = ex.target<ClientStream::executor_type>();
  if (!worker) co_return asio::error::operation_not_supported;
  const ClientStream::executor_type worker_ex = *worker;
  asio::steady_timer pause(ex);
  error_code setup_ec;
  const auto protocol = acceptor.local_endpoint(setup_ec).protocol();
  // accept4 below must not block when another worker took the connection first.
  acceptor.non_blocking(true, setup_ec);
  if (setup_ec) co_return setup_ec;
  const int listening = acceptor.native_handle();
  const Admitting admitting{options.admission, roads->state, *slots, slots};
  std::deque<Accepted> accepted;
  AcceptPace pace;
  for (;;) {
    // One connection started per turn of this worker: what it started runs (as
    // far as it can without waiting) before it takes the next, so a worker busy
    // checking a signature leaves the next connection to a worker that is free.
    co_await asio::post(ex, asio::use_awaitable);
    // The listening socket is emptied at every turn, so that its backlog is
    // free for the next burst however long the queue here is.
    error_code ec;  // set only by an accept that failed
    const auto now = AcceptPace::Clock::now();
    const std::size_t asked = pace.limit(!hub->has_queued(), now);
    if (asked > 0) {
      if (AcceptHub::Drain drain{*hub, now}) {
        const std::size_t got = accept_waiting(listening, asked, admitting, accepted, ec);
        pace.took(asked, got, now);
      }
      // Otherwise another worker is emptying the socket right now: this one
      // looks again at its next turn.
    }
    if (!accepted.empty() && !hub->has_queued()) {
      // Nobody waits before these: this worker starts the first one itself.
      Accepted first = std::move(accepted.front());
      accepted.pop_front();
      if (!accepted.empty()) hub->leave(accepted, self, hub);
      start_connection(std::move(first), worker_ex, protocol, roads, options, connections);
      continue;
    }
    if (!accepted.empty()) hub->leave(accepted, self, hub);  // behind those that came earlier
    if (auto next = hub->take()) {
      start_connection(std::move(*next), worker_ex, protocol, roads, options, connections);
      continue;
    }
    // Not seen empty at this turn (not asked, or all it gave was refused): ask
    // again, since a wait only wakes for connections that come after it starts.
    if (!ec) continue;
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Nothing waiting: sleep until the listening socket is readable (the
      // watcher), or until another worker leaves connections in the hub or
      // hands the watch over.
      hub->waiting(self, true);
      if (hub->has_queued()) {
        hub->waiting(self, false);
        continue;
      }
      error_code wait_ec;
      if (hub->claim_watch(self)) {
        std::tie(wait_ec) =
            co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
        hub->waiting(self, false);
        hub->end_watch(self, hub);
      } else {
        asio::steady_timer& idle = hub->idle(self);
        idle.expires_at(asio::steady_timer::time_point::max());
        std::tie(wait_ec) = co_await idle.async_wait(asio::as_tuple(asio::use_awaitable));
        hub->waiting(self, false);
      }
      // Cancelled: another worker left connections in the hub or handed the
      // watch over, or a stop ends this loop (at its next co_await, unlogged).
      if (!wait_ec || wait_ec == asio::error::operation_aborted) continue;
      ec = wait_ec;
    }
    log::summarised(log::Summary::accept_error, ec.value());
    switch (classify_accept_error(ec)) {
      case AcceptFailure::Fatal:
        hub->drop_queued();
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
}

}  // namespace

void start_accepting(tcp::acceptor& listener, std::shared_ptr<const RoadContext> roads,
                     const ServeOptions& options, WorkerPool& pool) {
  auto slots = std::make_shared<ConnectionSlots>(options.admission.max_connections);
  auto hub = std::make_shared<AcceptHub>(pool.size());
  error_code ec;
  const auto protocol = listener.local_endpoint(ec).protocol();
  // Out of the listener's own reactor first: epoll keeps watching a socket for
  // as long as any descriptor of it is open, so a registration left there
  // would wake that reactor's thread at every connection, for nothing.
  const int listening = ec ? -1 : listener.release(ec);
  std::size_t ready = 0;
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
    hub->adopt(i, std::move(acceptor));
    ++ready;
  }
  // Every acceptor exists before any loop runs: a loop may wake any other.
  for (std::size_t i = 0; i < ready; ++i) {
    Worker& worker = pool.worker(i);
    // The loop ends with an error only when the listener is broken; a stop
    // cancels it (its exception says so, and is no error of the listener's).
    // What waits in the hub then closes with the hub, once the last loop went.
    worker.services().spawn(accept_on_worker(hub, i, roads, options, slots, worker.connections()),
                            [on_broken = options.on_broken](std::exception_ptr cancelled, error_code accept_error) {
                              if (!cancelled && on_broken) on_broken(accept_error);
                            });
  }
  if (ec && options.on_broken) options.on_broken(ec);
}

void start_serving_node_links(const std::shared_ptr<cluster::ClusterNode>& node,
                              std::shared_ptr<const RoadContext> roads, WorkerPool& pool) {
  auto listener = node->relays().take_listener();
  std::weak_ptr<cluster::ClusterNode> weak = node;
  ServeOptions links;
  links.admission = AdmissionPolicy::node_port([weak](const asio::ip::address& ip) {
    auto n = weak.lock();
    return n && n->live_node_address(ip, std::nullopt);
  });
  links.session = &run_link_session;
  links.on_broken = [](const error_code& ec) {
    log::event(log::Level::error, "node_listener_failed", {{"error", ec.message()}});
  };
  start_accepting(listener, std::move(roads), links, pool);
}

}  // namespace zantvelk
