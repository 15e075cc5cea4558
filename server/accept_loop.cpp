/*
 * Completes at once with a default error_code, leaving the acceptor, state and options it receives
 * untouched.
 */
#include "server/accept_loop.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {

asio::awaitable<error_code> run_accept_loop(asio::ip::tcp::acceptor&, std::shared_ptr<ServerState>,
                                            ServeOptions) {
  co_return error_code{};
}

}  // namespace zantvelk
