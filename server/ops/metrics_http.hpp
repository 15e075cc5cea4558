#pragma once
// The metrics endpoint: a small HTTP/1.1 listener, apart from the Velk port and
// its admission limits, on an io_context and thread of its own, whose tasks
// (the accept loop, a task per connection) it owns.
//   GET /metrics  the Prometheus text exposition (metrics::render)
//   GET /healthz  200 "ok" while the accept loop runs, 503 otherwise

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "proto/packet.hpp"
#include "server/net/task_group.hpp"

namespace zantvelk {

// Connections served at once; a further one closes the oldest. Each must
// complete a request within 2 s of opening or of its last reply.
inline constexpr std::size_t METRICS_MAX_CONNECTIONS = 16;

class MetricsEndpoint {
 public:
  // Binds and listens at `at` (address reuse on, so a restarted server gets its
  // port back at once) and starts serving. Gives the error text on failure.
  static Result<std::unique_ptr<MetricsEndpoint>, std::string> start(const boost::asio::ip::tcp::endpoint& at);

  // Stops serving: the tasks are cancelled and awaited (the port is free from
  // then on), then the thread is joined.
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  boost::asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Closes the listener, on the endpoint's thread, and returns once it is
  // closed (or after a second, should that thread not answer): the address is
  // free for another process. Connections already open are still served.
  void stop_listening();

 private:
  MetricsEndpoint() = default;
  boost::asio::io_context io_{1};
  TaskGroup tasks_{io_.get_executor()};
  boost::asio::ip::tcp::endpoint local_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor_;  // used on the endpoint's thread only
  std::thread thread_;
};

}  // namespace zantvelk
