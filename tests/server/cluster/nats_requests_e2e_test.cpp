// Requests over a real nats-server while their waiters give up: many requests
// with deadlines about as short as a reply's way, so that waiters stop waiting
// just as the client's thread hands their reply over, and requesters ended
// while replies are still arriving. Every request that ends gets its own reply or a time-out;
// nothing of a link or a worker is touched once it is gone (the sanitizers
// watch the hand-over).

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/cluster/nats_link.hpp"
#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::cluster {
namespace {

using test::NatsServer;
using test::TestServer;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

const std::string ECHO = "zv.test.requests.echo";

std::unique_ptr<NatsLink> open_link(const NatsServer& nats) {
  NatsLink::Options o;
  o.urls = {nats.url()};
  auto link = NatsLink::open(std::move(o));
  EXPECT_TRUE(link.has_value()) << (link ? "" : link.error());
  if (!link) return nullptr;
  EXPECT_TRUE(TestServer::wait_until([&] { return (*link)->connected(); }, 10s));
  return std::move(*link);
}

// A worker thread with a link of its own, as a node has.
struct Worker {
  std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>(1);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io->get_executor()};
  std::thread thread{[io = io.get()] { io->run(); }};
  std::unique_ptr<NatsLink> link;

  void halt() {
    work.reset();
    io->stop();
    if (thread.joinable()) thread.join();
  }
  ~Worker() { halt(); }
};

// What became of one request, written on its worker.
struct Outcome {
  bool done = false;
  RequestOutcome outcome;
};

// The answering side: echoes every request with "re:" before its data.
class Echo {
 public:
  explicit Echo(const NatsServer& nats) {
    worker_.link = open_link(nats);
    if (!worker_.link) return;
    NatsLink* link = worker_.link.get();
    auto sub = link->subscribe(ECHO, worker_.io->get_executor(), [link](NatsMessage m) {
      Bytes answer = bytes_of("re:");
      answer.insert(answer.end(), m.data.begin(), m.data.end());
      link->publish(m.reply, answer);
    });
    EXPECT_TRUE(sub.has_value());
    if (sub) sub_ = std::move(*sub);
  }
  ~Echo() {
    sub_.reset();
    worker_.halt();
  }
  bool ready() const { return sub_ != nullptr; }

 private:
  Worker worker_;
  std::unique_ptr<NatsSubscription> sub_;
};

// Starts `count` requests on `worker`, numbered from `first`, the k-th with
// deadline `deadline_of(k)`; each writes its outcome into `out` (which must
// hold first + count slots) when it ends, if it ends.
template <class Deadline>
void start_requests(Worker& worker, std::vector<Outcome>& out, std::mutex& out_mutex, std::atomic<int>& ended,
                    int first, int count, Deadline deadline_of) {
  for (int k = first; k < first + count; ++k) {
    const auto deadline = deadline_of(k);
    NatsLink* link = worker.link.get();
    asio::co_spawn(
        *worker.io,
        [link, k, deadline]() -> asio::awaitable<RequestOutcome> {
          const std::string subject = ECHO;
          const std::string text = std::to_string(k);
          const Bytes data = bytes_of(text);
          co_return co_await link->request(subject, data, deadline);
        },
        [&out, &out_mutex, &ended, k](std::exception_ptr e, RequestOutcome r) {
          if (e) return;
          {
            std::lock_guard lock(out_mutex);
            out[static_cast<std::size_t>(k)] = Outcome{true, std::move(r)};
          }
          ended.fetch_add(1);
        });
  }
}

// A request that ended got its own reply, or none in time; `patient` ones,
// whose deadline no reply misses, got their reply.
void expect_own_replies(const std::vector<Outcome>& out, int first, int count, bool patient) {
  for (int k = first; k < first + count; ++k) {
    const auto& o = out[static_cast<std::size_t>(k)];
    if (!o.done) continue;
    if (const auto* reply = std::get_if<Bytes>(&o.outcome)) {
      EXPECT_EQ(*reply, bytes_of("re:" + std::to_string(k))) << "request " << k;
      continue;
    }
    EXPECT_FALSE(patient) << "request " << k << " had no reply (outcome " << o.outcome.index() << ")";
    EXPECT_TRUE(std::holds_alternative<RequestTimedOut>(o.outcome)) << "request " << k << " outcome " << o.outcome.index();
  }
}

class NatsRequestsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    echo_ = std::make_unique<Echo>(nats_);
    ASSERT_TRUE(echo_->ready());
    // The echo's interest reaches the server before the first request counts.
    auto probe = std::make_unique<Worker>();
    probe->link = open_link(nats_);
    ASSERT_TRUE(probe->link);
    NatsLink* link = probe->link.get();
    ASSERT_TRUE(TestServer::wait_until([&] {
      std::promise<bool> answered;
      auto got = answered.get_future();
      asio::co_spawn(
          *probe->io,
          [link]() -> asio::awaitable<bool> {
            const std::string subject = ECHO;
            const Bytes ping = bytes_of("ping");
            auto r = co_await link->request(subject, ping, 500ms);
            co_return std::holds_alternative<Bytes>(r);
          },
          [&answered](std::exception_ptr e, bool ok) { answered.set_value(!e && ok); });
      return got.get();
    }, 10s));
  }

  NatsServer nats_;
  std::unique_ptr<Echo> echo_;
};

// Deadlines from nothing to a few milliseconds: about as long as an answer
// takes over loopback, so waiters give up while their reply is being handed
// over. A waiter never gets another request's reply.
TEST_F(NatsRequestsE2e, WaitersGivingUpAsTheirRepliesArrive) {
  Worker w;
  w.link = open_link(nats_);
  ASSERT_TRUE(w.link);
  constexpr int ROUNDS = 20;
  constexpr int PER_ROUND = 200;
  std::vector<Outcome> out(ROUNDS * PER_ROUND);
  std::mutex out_mutex;
  std::atomic<int> ended{0};
  for (int round = 0; round < ROUNDS; ++round) {
    const int first = round * PER_ROUND;
    // Every tenth waits long enough for any reply; the rest give up within 0 to 3 ms.
    auto deadline = [](int k) -> std::chrono::milliseconds {
      return k % 10 == 0 ? 30s : std::chrono::milliseconds(k % 4);
    };
    start_requests(w, out, out_mutex, ended, first, PER_ROUND, deadline);
    ASSERT_TRUE(TestServer::wait_until([&] { return ended.load() == first + PER_ROUND; }, 60s))
        << "round " << round << ": " << ended.load() - first << " of " << PER_ROUND << " ended";
  }
  w.halt();
  for (int k = 0; k < ROUNDS * PER_ROUND; ++k) {
    ASSERT_TRUE(out[static_cast<std::size_t>(k)].done) << k;
    expect_own_replies(out, k, 1, k % 10 == 0);
  }
}

// Requesters end while replies to them are on their way, as a node's owner
// ends one: the worker stops, then the link closes (its waiting requests are
// dropped into the stopped worker), then the worker's context goes with what
// still waited there. Each round a new requester, ended as soon as one of a
// burst of requests has come back, so that the client's threads are handing
// replies over during many ends.
TEST_F(NatsRequestsE2e, RequestersEndingWhileRepliesArrive) {
  constexpr int ROUNDS = 100;
  constexpr int PATIENT = 20;
  constexpr int IN_FLIGHT = 200;
  for (int round = 0; round < ROUNDS; ++round) {
    auto w = std::make_unique<Worker>();
    w->link = open_link(nats_);
    ASSERT_TRUE(w->link);
    std::vector<Outcome> out(PATIENT + IN_FLIGHT);
    std::mutex out_mutex;
    std::atomic<int> ended{0};
    // Answered before the end: the requester works.
    start_requests(*w, out, out_mutex, ended, 0, PATIENT, [](int) { return 30s; });
    ASSERT_TRUE(TestServer::wait_until([&] { return ended.load() == PATIENT; }, 60s)) << "round " << round;
    // Then a burst, and the end at once while its replies come in.
    start_requests(*w, out, out_mutex, ended, PATIENT, IN_FLIGHT,
                   [](int k) { return k % 2 ? 30s : std::chrono::milliseconds(k % 5); });
    ASSERT_TRUE(TestServer::wait_until([&] { return ended.load() > PATIENT; }, 60s)) << "round " << round;
    w->halt();
    w->link.reset();
    w.reset();
    expect_own_replies(out, 0, PATIENT, true);
    expect_own_replies(out, PATIENT, IN_FLIGHT, false);
  }
}

}  // namespace
}  // namespace zantvelk::cluster
