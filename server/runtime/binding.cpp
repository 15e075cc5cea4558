/*
 * Turns a listen text into a listening TCP acceptor, and binds a UDP socket to a given TCP
 * endpoint. A numeric address goes straight to the bind attempts; a host name first passes through
 * the system resolver on a separate pool, which may yield several candidates. Failures travel back
 * as error text in the Result, so the caller decides how to report them.
 */
#include "server/runtime/binding.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zantvelk {
namespace {

// Takes `target` by value so that the coroutine frame owns the host name while it runs on the
// pool's thread.
asio::awaitable<Result<std::vector<tcp::endpoint>, std::string>> resolve_on_pool(HostPort target) {
  co_return resolve_host(target);
}

}  // namespace

Result<ListenTarget, std::string> parse_listen_text(std::string_view text) {
  if (auto numeric = parse_socket_address(text)) return ListenTarget{*numeric};
  // The last colon splits the text: "a:b:80" gives host "a:b" and port 80. The host isn't checked
  // here, so ":80" passes with an empty one.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("invalid socket address");
  auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return std::string("invalid port value");
  return ListenTarget{HostPort{std::string(text.substr(0, colon)), *port}};
}

Result<std::vector<tcp::endpoint>, std::string> resolve_host(const HostPort& target) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  // No service name is passed, so the results carry no port; `target.port` is added to each
  // endpoint below.
  int rc = ::getaddrinfo(target.host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno, which must be read before another call overwrites
    // it.
    if (rc == EAI_SYSTEM) return std::string(std::strerror(errno));
    return std::string(::gai_strerror(rc));
  }
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries of other families are skipped, so success can still mean an empty list.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type bytes;
      // Both sides hold the address in network byte order, so the bytes are copied unswapped.
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      endpoints.emplace_back(asio::ip::address_v4(bytes), target.port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // A link-local address is ambiguous without its scope id, which names the interface.
      endpoints.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id), target.port);
    }
  }
  ::freeaddrinfo(list);
  return endpoints;
}

Result<tcp::acceptor, std::string> listen_on_first(const asio::any_io_executor& executor,
                                                   std::span<const tcp::endpoint> candidates) {
  std::string last_error = "could not resolve to any address";
  for (const auto& endpoint : candidates) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // SO_REUSEADDR lets a restart bind while connections of the last run sit in
    // TIME-WAIT; Linux still refuses a second listener on a live port. Never
    // SO_REUSEPORT: that would let another program share the port.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Each step runs only if those before it succeeded, so `ec` keeps the first failure of this
    // candidate.
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
    if (!ec) return acceptor;
    last_error = ec.message();
    // `acceptor` closes as it goes out of scope.
  }
  return last_error;
}

asio::awaitable<Result<tcp::acceptor, std::string>> bind_tcp_listener(
    std::string listen, asio::thread_pool& blocking_pool) {
  auto executor = co_await asio::this_coro::executor;
  auto target = parse_listen_text(listen);
  if (!target) co_return target.error();

  // The span points into `target`, which outlives the call.
  if (const auto* endpoint = std::get_if<tcp::endpoint>(&*target)) {
    co_return listen_on_first(executor, std::span(endpoint, 1));
  }
  // getaddrinfo blocks for as long as the resolver takes: keep it off the I/O threads.
  auto resolved = co_await asio::co_spawn(blocking_pool, resolve_on_pool(std::get<HostPort>(*target)),
                                          asio::use_awaitable);
  if (!resolved) co_return resolved.error();
  co_return listen_on_first(executor, *resolved);
}

Result<udp::socket, std::string> bind_udp_socket(const asio::any_io_executor& executor,
                                                 const tcp::endpoint& local) {
  udp::socket socket(executor);
  // Reuses the port number of `local` as it stands.
  udp::endpoint endpoint(local.address(), local.port());
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.bind(endpoint, ec);
  if (ec) return ec.message();
  return socket;
}

}  // namespace zantvelk
