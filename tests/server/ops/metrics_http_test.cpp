/*
 * Drives a live metrics endpoint over loopback TCP and checks its statuses, bodies, connection
 * limit and request deadline. The fixture starts a fresh endpoint for each test and keeps its
 * address, which both the plain HTTP helper and the raw slow client connect to. What the endpoint
 * answers depends on process-wide state set through the metrics functions, so a test sets that
 * state first and then sends its request.
 */
#include "server/ops/metrics_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "server/ops/metrics.hpp"
#include "tests/support/http_get.hpp"

namespace zantvelk {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class MetricsHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port, so runs side by side do not collide; the port
    // actually bound is read back from the endpoint below.
    auto started = MetricsEndpoint::start(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(started.has_value()) << started.error();
    endpoint_ = std::move(*started);
    at_ = endpoint_->local_endpoint();
  }
  // The serving flag outlives the endpoint. The HEAD case further down expects 503 without setting
  // the flag itself, so a true left behind by another test would break it.
  void TearDown() override { metrics::set_serving(false); }

  std::unique_ptr<MetricsEndpoint> endpoint_;
  tcp::endpoint at_;
};

TEST_F(MetricsHttpTest, MetricsAreServedInTheTextFormat) {
  metrics::count(metrics::Series::tls_failed);
  const auto reply = test::http_get(at_, "/metrics");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_NE(reply->headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << reply->headers;
  // At least 1, not exactly 1: the counter belongs to the process, and other tests may have raised
  // it too.
  EXPECT_GE(*test::sample_value(reply->body, R"(zantvelk_tls_handshakes_total{result="failed"})"), 1);
  const auto check = test::promtool_check_metrics(reply->body);
  EXPECT_EQ(check.exit_code, 0) << check.output;
}

TEST_F(MetricsHttpTest, HealthFollowsTheAcceptLoop) {
  metrics::set_serving(false);
  auto reply = test::http_get(at_, "/healthz");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 503);
  metrics::set_serving(true);
  reply = test::http_get(at_, "/healthz");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "ok\n");
}

// Ready: serving, and on a node of a cluster linked with its bucket bound.
TEST_F(MetricsHttpTest, ReadinessFollowsServingAndTheClusterLink) {
  struct Case {
    bool serving;
    std::optional<bool> linked;  // none: a single server
    int status;
  };
  // A single server first: once a node reports its link it stays a node.
  for (const Case& c : {Case{false, {}, 503}, Case{true, {}, 200}, Case{true, false, 503}, Case{false, true, 503},
                        Case{true, true, 200}}) {
    SCOPED_TRACE(std::to_string(c.serving) + " " + (c.linked ? std::to_string(*c.linked) : "single"));
    metrics::set_serving(c.serving);
    // No value means no call at all, which differs from reporting false: while serving, the first
    // gives 200 and the second 503.
    if (c.linked) metrics::set_cluster_linked(*c.linked);
    const auto reply = test::http_get(at_, "/readyz");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.status == 200 ? "ready\n" : "not ready\n");
    // Liveness is not readiness: it follows only the accept loop.
    const auto health = test::http_get(at_, "/healthz");
    ASSERT_TRUE(health.has_value());
    // The two answers part in the case serving and not linked: /readyz gives 503 while /healthz
    // still gives 200.
    EXPECT_EQ(health->status, c.serving ? 200 : 503);
  }
}

TEST_F(MetricsHttpTest, OtherPathsAndMethodsAreRefused) {
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // /metricsx shows that a path must match whole, not by prefix, while a query string is ignored.
  // HEAD is an accepted method: its 503 is the health answer of a server that is not serving,
  // where a refused method gives 405.
  for (const Case& c : {Case{"GET", "/", 404}, Case{"GET", "/metricsx", 404}, Case{"POST", "/metrics", 405},
                        Case{"GET", "/metrics?name=x", 200}, Case{"HEAD", "/healthz", 503}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const auto reply = test::http_get(at_, c.path, std::chrono::seconds(5), c.method);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
  }
}

// A connection that sends the start of a request and then nothing more.
class SlowClient {
 public:
  explicit SlowClient(const tcp::endpoint& at) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(at.port());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      // The empty line that ends the headers is left out, so the request stays unfinished.
      const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      ::send(fd_, start.data(), start.size(), MSG_NOSIGNAL);
    }
  }
  ~SlowClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice. This also rules out
  // moves, which is why the vector below holds pointers.
  SlowClient(const SlowClient&) = delete;
  SlowClient& operator=(const SlowClient&) = delete;
  // The server closed it (within `limit`).
  bool closed(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) const {
    pollfd p{fd_, POLLIN, 0};
    // An end or a reset also makes the socket ready. With the default limit of 0 this only looks
    // at the present state and does not wait.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char b;
    return ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
};

TEST_F(MetricsHttpTest, HealthIsAnsweredWhileSixteenSlowConnectionsAreOpen) {
  metrics::set_serving(true);
  std::vector<std::unique_ptr<SlowClient>> slow;
  // Round 0 opens all sixteen; each later round replaces only the one erased before it, so the
  // vector stays ordered from oldest to newest.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // Sixteen slow connections, the endpoint's whole room: the ones it
    // closed are opened again.
    while (slow.size() < METRICS_MAX_CONNECTIONS) slow.push_back(std::make_unique<SlowClient>(at_));
    const auto reply = test::http_get(at_, "/healthz", std::chrono::seconds(2));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "ok\n");
    // The one that made room was the oldest.
    EXPECT_TRUE(slow.front()->closed(std::chrono::seconds(1)));
    slow.erase(slow.begin());
    EXPECT_FALSE(slow.back()->closed());  // the newest stays (its deadline is far)
  }
}

TEST_F(MetricsHttpTest, AnUnfinishedRequestIsClosedAfterTwoSeconds) {
  // Taken before connecting, so the measured time cannot be shorter than the connection's life;
  // the bound of 1900 ms leaves a little slack below two seconds.
  const auto opened = std::chrono::steady_clock::now();
  SlowClient slow(at_);
  EXPECT_TRUE(slow.closed(std::chrono::seconds(6)));
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::milliseconds(1900));
}

TEST_F(MetricsHttpTest, ATakenPortIsAnError) {
  // The fixture's own endpoint still listens on this address.
  const auto again = MetricsEndpoint::start(at_);
  ASSERT_FALSE(again.has_value());
  EXPECT_FALSE(again.error().empty());
}

}  // namespace
}  // namespace zantvelk
