#include "server/ops/metrics_http.hpp"

#include <chrono>
#include <cstdint>
#include <future>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "server/ops/metrics.hpp"

namespace zantvelk {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A request, header and body, must be complete this soon after the connection
// opened or the last reply went out: a monitor sends its request at once, and
// an idle or trickling connection would otherwise hold one of the few places.
constexpr auto REQUEST_TIMEOUT = 2s;
// A reply must be taken within this.
constexpr auto REPLY_TIMEOUT = 10s;
// Bounds how long a busy client can keep one of the METRICS_MAX_CONNECTIONS places.
constexpr int REQUESTS_PER_CONNECTION = 100;

// The connections served now, by the order they came in: one thread runs this
// io_context, so it needs no lock.
using OpenConnections = std::map<std::uint64_t, beast::tcp_stream*>;

http::response<http::string_body> respond(const http::request<http::string_body>& request) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(request.keep_alive());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  const bool readable = request.method() == http::verb::get || request.method() == http::verb::head;
  const std::string_view target(request.target().data(), request.target().size());
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  } else if (!readable) {
    response.result(http::status::method_not_allowed);
    response.set(http::field::allow, "GET, HEAD");
    response.body() = "method not allowed\n";
  } else if (path == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = metrics::render();
  } else if (path == "/readyz") {
    // Ready to take Velks: a load balancer sends none to a node cut off from
    // its cluster's registry, where it could serve them only as an island.
    const bool ready = metrics::ready();
    response.result(ready ? http::status::ok : http::status::service_unavailable);
    response.body() = ready ? "ready\n" : "not ready\n";
  } else if (metrics::serving()) {
    response.result(http::status::ok);
    response.body() = "ok\n";
  } else {
    response.result(http::status::service_unavailable);
    response.body() = "not serving\n";
  }
  response.prepare_payload();
  if (request.method() == http::verb::head) response.body().clear();
  return response;
}

// Takes the connection out of `open` on every way out (unless it was closed
// to make room, which took it out already).
struct Listed {
  OpenConnections& open;
  std::uint64_t number;
  ~Listed() { open.erase(number); }
};

// `stream` is listed in `open` under `number` already.
asio::awaitable<void> serve_connection(std::unique_ptr<beast::tcp_stream> connection,
                                       std::shared_ptr<OpenConnections> open, std::uint64_t number) {
  beast::tcp_stream& stream = *connection;
  const Listed listed{*open, number};
  beast::flat_buffer buffer;
  for (int i = 0; i < REQUESTS_PER_CONNECTION; ++i) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(8192);
    parser.body_limit(4096);
    stream.expires_after(REQUEST_TIMEOUT);
    auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (read_ec) break;
    auto response = respond(parser.get());
    const bool keep = response.keep_alive();
    stream.expires_after(REPLY_TIMEOUT);
    auto [write_ec, write_n] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    if (write_ec || !keep) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);  // best effort: may be closed
}

asio::awaitable<void> accept_requests(std::shared_ptr<tcp::acceptor> acceptor, TaskGroup& tasks) {
  auto open = std::make_shared<OpenConnections>();
  std::uint64_t accepted = 0;
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    if (open->size() >= METRICS_MAX_CONNECTIONS) {
      // Full: the oldest goes, not the newcomer, so a few connections that
      // hold their places cannot keep a health check out. Its pending read
      // or write ends with the close, and so does its coroutine.
      auto oldest = open->begin();
      oldest->second->close();
      open->erase(oldest);
    }
    // Listed before its coroutine first runs, so that a burst of connections
    // counts in full.
    auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
    open->emplace(++accepted, stream.get());
    tasks.spawn(serve_connection(std::move(stream), open, accepted));
  }
}

}  // namespace

Result<std::unique_ptr<MetricsEndpoint>, std::string> MetricsEndpoint::start(const tcp::endpoint& at) {
  std::unique_ptr<MetricsEndpoint> endpoint(new MetricsEndpoint);
  auto acceptor = std::make_shared<tcp::acceptor>(endpoint->io_);
  boost::system::error_code ec;
  acceptor->open(at.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(at, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) endpoint->local_ = acceptor->local_endpoint(ec);
  if (ec) return ec.message();
  endpoint->acceptor_ = acceptor;
  endpoint->tasks_.spawn(accept_requests(std::move(acceptor), endpoint->tasks_));
  endpoint->thread_ = std::thread([&io = endpoint->io_] { io.run(); });
  return endpoint;
}

void MetricsEndpoint::stop_listening() {
  auto closed = std::make_shared<std::promise<void>>();
  auto done = closed->get_future();
  asio::post(io_, [acceptor = acceptor_, closed] {
    boost::system::error_code ignored;
    if (acceptor) acceptor->close(ignored);  // the accept loop ends with operation_aborted
    closed->set_value();
  });
  // Bounded: the endpoint's thread runs only short handlers, so this is at once.
  done.wait_for(std::chrono::seconds(1));
}

MetricsEndpoint::~MetricsEndpoint() {
  tasks_.cancel();
  if (thread_.joinable()) {
    tasks_.wait();
    io_.stop();
    thread_.join();
  }
}

}  // namespace zantvelk
