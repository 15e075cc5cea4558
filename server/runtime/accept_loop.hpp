#pragma once
// Admission and the accept loop.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/tls_context.hpp"
#include "server/runtime/worker_pool.hpp"
#include "server/runtime/signals.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_CONNECTIONS_PER_IP = 64;

struct ServeOptions {
  std::shared_ptr<TlsContext> tls;  // null: plain TCP
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_connections_per_ip = MAX_CONNECTIONS_PER_IP;
  // Set when signal handling is on: the identity each new handshake takes, in
  // place of `tls`, so that a reload reaches new connections only.
  std::shared_ptr<TlsSlot> tls_slot;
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
// waits there, and starts the connections in the order they came on whichever
// worker is free first; a connection's task runs on the worker that started it.
// When accepting fails for good (see classify_accept_error), `pool.server_error`
// gets that error. Takes the listening socket out of `listener`, which is left
// closed.
void start_accepting(asio::ip::tcp::acceptor& listener, std::shared_ptr<ServerState> state,
                     const ServeOptions& options, WorkerPool& pool);

}  // namespace zantvelk
