#pragma once
// Admission and the accept loop.

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/tls_context.hpp"
#include "server/roads/road_context.hpp"
#include "server/roads/session.hpp"
#include "server/runtime/signals.hpp"
#include "server/runtime/worker_pool.hpp"

namespace zantvelk {

namespace cluster {
class ClusterNode;
}

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_CONNECTIONS_PER_IP = 64;

// Who a listener lets in, and how many at once.
struct AdmissionPolicy {
  std::size_t max_connections = MAX_CONNECTIONS;
  // 0: no limit per address, and nothing counted per address.
  std::size_t max_connections_per_ip = MAX_CONNECTIONS_PER_IP;
  // A rule of the listener's own on the peer's address (empty: anyone within the limits).
  std::function<bool(const asio::ip::address&)> admits;
  // The Velk port's: counted in zantvelk_connections_open, and its refusals in
  // the admission metrics and the log.
  bool reported = true;

  // The Velk port: the limits above.
  static AdmissionPolicy velk_port() { return {}; }
  // The node address of a cluster: the links other nodes open, only from the
  // addresses of live nodes (`from_node`), up to a limit of their own, outside
  // the Velk port's figures.
  static AdmissionPolicy node_port(std::function<bool(const asio::ip::address&)> from_node) {
    return {NODE_LINKS_MAX, 0, std::move(from_node), false};
  }
  static constexpr std::size_t NODE_LINKS_MAX = 4096;
};

// What an admitted connection runs: a Velk's session (run_session) or a link
// from another node (run_link_session).
using SessionStart = asio::awaitable<void> (*)(ClientStream, std::shared_ptr<const RoadContext>, ConnectionKeep);

struct ServeOptions {
  std::shared_ptr<TlsContext> tls;  // null: plain TCP
  AdmissionPolicy admission;
  // Set when signal handling is on: the identity each new handshake takes, in
  // place of `tls`, so that a reload reaches new connections only.
  std::shared_ptr<TlsSlot> tls_slot;
  SessionStart session = &run_session;
  // The listener is broken for good (see classify_accept_error), told from the
  // worker that saw it; the Velk port's asks the runtime to stop ("server
  // error: "). Empty: the loops just end.
  std::function<void(const error_code&)> on_broken;
};

// What the accept loop does after a failed accept.
enum class AcceptFailure {
  Skip,   // that one connection failed (or the call was interrupted): accept the next
  Pause,  // out of descriptors or memory: wait a moment for sessions to end, then go on
  Fatal,  // the listener itself is broken: the server ends
};

// Only errors that mean the listener is unusable end the server: EBADF,
// ENOTSOCK, EINVAL, EFAULT. Errors of one pending connection (ECONNABORTED,
// EPERM from a firewall, EINTR, and the network errors that accept(2) says to
// treat like EAGAIN) are skipped. Descriptor and memory exhaustion pause;
// anything else pauses too, so an unforeseen error can neither end the server
// nor spin the loop.
AcceptFailure classify_accept_error(const error_code& ec);

// Starts accepting on every worker of `pool` and returns. Each worker accepts on
// a descriptor of its own for the one listening socket, at every turn all that
// waits there, and the connections start in the order they came on whichever
// worker is free first; a connection's task runs on the worker that started
// it. The loops are tasks of the workers' services, the connections tasks of
// their connections: cancelling the services ends the loops, and the
// listening socket (and what still waits in the shared queue) is closed once
// the last has ended. When accepting fails for good (see
// classify_accept_error), `options.on_broken` gets that error, from the worker
// that saw it (empty: the loops just end). Takes the listening socket out of
// `listener`, which is left closed.
// The same loop serves the Velk port and a cluster's node address; `options`
// says what tells them apart.
void start_accepting(asio::ip::tcp::acceptor& listener, std::shared_ptr<const RoadContext> roads,
                     const ServeOptions& options, WorkerPool& pool);

// start_accepting for a cluster node's address: the links other nodes open
// for bridged relays (run_link_session), under AdmissionPolicy::node_port:
// from any address but a live node's a connection is closed unanswered,
// before a byte is read. A broken node listener is logged; it costs the
// bridged relays, not the server. Takes the node's listener.
void start_serving_node_links(const std::shared_ptr<cluster::ClusterNode>& node,
                              std::shared_ptr<const RoadContext> roads, WorkerPool& pool);

}  // namespace zantvelk
