#pragma once
// Admission and the accept loop.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/net/tls_context.hpp"
#include "server/state/server_state.hpp"
#include "server/config/timeouts.hpp"

namespace zantvelk {

namespace asio = boost::asio;
using boost::system::error_code;

inline constexpr std::size_t MAX_CONNECTIONS = 4096;
inline constexpr std::size_t MAX_CONNECTIONS_PER_IP = 64;

struct ServeOptions {
  Timeouts timeouts;
  std::shared_ptr<TlsContext> tls;  // null: plain TCP
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_connections_per_ip = MAX_CONNECTIONS_PER_IP;
  // Executors of single-threaded io_contexts; connections go to them in turn and
  // need no strand. Empty: each connection gets a strand of the acceptor's
  // executor, which may be run by many threads.
  std::vector<asio::any_io_executor> workers;
};

// Accepts connections until the listener itself breaks; returns that error.
// Per-connection accept errors (descriptor exhaustion, aborted handshakes) are
// skipped, pausing briefly for the resource ones.
asio::awaitable<error_code> run_accept_loop(asio::ip::tcp::acceptor& acceptor,
                                            std::shared_ptr<ServerState> state, ServeOptions options);

}  // namespace zantvelk
