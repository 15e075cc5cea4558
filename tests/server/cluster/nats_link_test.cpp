// The NATS wrapper against a real nats-server on loopback: handlers run on the
// executor given, requests get replies, no-responders and time-outs, and the
// key-value calls keep their compare-and-set promises.

#include "server/cluster/nats_link.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/nats_server.hpp"
#include "tests/support/test_server.hpp"

namespace zantvelk::cluster {
namespace {

using test::NatsServer;
using test::TestServer;

// Drives NatsLink and KvBucket against a server that belongs to each test. One io_context runs on
// the fixture's own thread, while test bodies stay on the main thread and use run() to hand a
// coroutine over and block for its result. Handlers and state changes arrive asynchronously, so
// tests poll with wait_until() or wait on a future with a deadline before they judge anything that
// depends on them.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class NatsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(nats_.started()) << nats_.start_error();
    thread_ = std::thread([this] {
      // Stored before run() starts, so every handler and coroutine on io_ finds it set when
      // comparing thread ids.
      io_thread_id_ = std::this_thread::get_id();
      io_.run();
    });
  }
  void TearDown() override {
    // Dropping the guard alone would let run() finish only once all pending work is done; stop()
    // ends it regardless. The join has to come before io_ is destroyed, since the thread is still
    // using it.
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Returns null when opening fails, so callers assert on the pointer. A connection that isn't up
  // within 5s records a failure but still returns the link. All links of a test report to the same
  // connected_, where the latest change wins.
  std::unique_ptr<NatsLink> open_link() {
    NatsLink::Options o;
    o.urls = {nats_.url()};
    o.events = io_.get_executor();
    o.on_state = [this](bool up) { connected_ = up; };
    auto link = NatsLink::open(std::move(o));
    EXPECT_TRUE(link.has_value()) << (link ? "" : link.error());
    if (!link) return nullptr;
    EXPECT_TRUE(TestServer::wait_until([&] { return (*link)->connected(); }, 5s));
    return std::move(*link);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    // Must not be called from a handler or coroutine on io_: its only thread would then wait for
    // itself forever.
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

  NatsServer nats_;
  asio::io_context io_{1};
  // Without the guard, run() would return as soon as io_ had nothing to do, and coroutines spawned
  // later would never execute.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::thread thread_;
  std::thread::id io_thread_id_;
  // Written from on_state and polled by the test thread, hence atomic.
  std::atomic<bool> connected_{false};
};

TEST_F(NatsLinkTest, HandlersRunOnTheirExecutorNotOnTheClientThreads) {
  auto link = open_link();
  ASSERT_TRUE(link);
  EXPECT_TRUE(TestServer::wait_until([&] { return connected_.load(); }));
  // Declared before sub, so it is destroyed after the subscription whose handler refers to it.
  std::promise<std::pair<std::string, bool>> got;
  auto sub = link->subscribe("zv.test.one", io_.get_executor(), [&](NatsMessage m) {
    got.set_value({std::string(m.data.begin(), m.data.end()), std::this_thread::get_id() == io_thread_id_});
  });
  ASSERT_TRUE(sub.has_value());
  // A subscription reaches the server before the publish on the same connection.
  const Bytes hello = bytes_of("hello");
  ASSERT_TRUE(link->publish("zv.test.one", hello));
  auto f = got.get_future();
  // The deadline turns a lost message into a failure instead of a hang in get().
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [text, on_io] = f.get();
  EXPECT_EQ(text, "hello");
  EXPECT_TRUE(on_io);
}

TEST_F(NatsLinkTest, RequestGetsTheReplyOrSaysWhyNot) {
  auto a = open_link();
  auto b = open_link();
  ASSERT_TRUE(a && b);
  NatsLink* responder = b.get();
  // Answers by publishing to the subject named in m.reply, so "x" comes back as "re:x".
  auto sub = responder->subscribe("zv.test.echo", io_.get_executor(), [responder](NatsMessage m) {
    Bytes answer = bytes_of("re:");
    answer.insert(answer.end(), m.data.begin(), m.data.end());
    responder->publish(m.reply, answer);
  });
  ASSERT_TRUE(sub.has_value());
  const std::string echo = "zv.test.echo", nobody_subject = "zv.test.nobody", mute_subject = "zv.test.mute";
  const Bytes ping = bytes_of("ping"), x = bytes_of("x");
  // The other connection's interest has to reach the server before the request.
  ASSERT_TRUE(TestServer::wait_until([&] {
    // Early probes may fail because the subscription isn't known yet; the first one that brings
    // back bytes shows the route works.
    auto r = run(a->request(echo, ping, 200ms));
    return std::holds_alternative<Bytes>(r);
  }, 5s));

  auto reply = run(a->request(echo, x, 2s));
  ASSERT_TRUE(std::holds_alternative<Bytes>(reply));
  EXPECT_EQ(std::get<Bytes>(reply), bytes_of("re:x"));

  // With no subscriber at all, the result has to be NoResponders, distinct from a time-out.
  auto nobody = run(a->request(nobody_subject, x, 2s));
  EXPECT_TRUE(std::holds_alternative<NoResponders>(nobody));

  // A listener that never answers: the deadline ends the wait.
  auto mute = b->subscribe("zv.test.mute", io_.get_executor(), [](NatsMessage) {});
  ASSERT_TRUE(mute.has_value());
  // Polled because a request sent before the mute listener is known would end as NoResponders
  // rather than time out.
  ASSERT_TRUE(TestServer::wait_until([&] {
    auto r = run(a->request(mute_subject, x, 100ms));
    return std::holds_alternative<RequestTimedOut>(r);
  }, 5s));
}

TEST_F(NatsLinkTest, KeyValueCompareAndSet) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto bucket = link->bucket("zv_test_kv", true);
  ASSERT_TRUE(bucket.has_value()) << (bucket ? "" : bucket.error());
  KvBucket& kv = **bucket;
  const std::string k = "k";
  const Bytes one = bytes_of("one"), again = bytes_of("again"), two = bytes_of("two"), stale = bytes_of("stale"),
              three = bytes_of("three");

  EXPECT_EQ(run(kv.get(k)).error(), KvError::NotFound);
  auto r1 = run(kv.create(k, one));
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(run(kv.create(k, again)).error(), KvError::Exists);

  auto e = run(kv.get(k));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->value, one);
  // A read gives the same revision that create() returned, so either can serve as the expected one
  // in update().
  EXPECT_EQ(e->revision, *r1);
  EXPECT_FALSE(e->deleted);

  auto r2 = run(kv.update(k, two, *r1));
  ASSERT_TRUE(r2.has_value());
  EXPECT_GT(*r2, *r1);
  // The revision it was read at has moved on.
  EXPECT_EQ(run(kv.update(k, stale, *r1)).error(), KvError::WrongRevision);
  // The refused update must have left the stored value alone.
  EXPECT_EQ(run(kv.get(k))->value, two);

  // A deleted key reads as its marker, and may be created again.
  ASSERT_TRUE(run(kv.remove(k)).has_value());
  auto marker = run(kv.get(k));
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->deleted);
  EXPECT_TRUE(marker->value.empty());
  auto r3 = run(kv.create(k, three));
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(run(kv.get(k))->value, three);
  // Creating over the marker makes the key live again, so a further create is refused as at the
  // start.
  EXPECT_EQ(run(kv.create(k, again)).error(), KvError::Exists);

  // Many keys asked at once come back in their order.
  const std::string other = "other";
  ASSERT_TRUE(run(kv.create(other, one)).has_value());
  // A missing key fills its own slot with NotFound instead of shortening the result, and a
  // repeated key is answered at both places, so each slot matches the key at the same index.
  const std::vector<std::string> keys{other, "missing", k, other};
  auto all = run(kv.get_all(keys));
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->value, one);
  EXPECT_EQ(all[1].error(), KvError::NotFound);
  EXPECT_EQ(all[2]->value, three);
  EXPECT_EQ(all[3]->revision, all[0]->revision);
}

// A bucket made without an age limit takes the limit of the node that binds it next.
TEST_F(NatsLinkTest, BindingABucketAgainSetsItsAgeLimit) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto forever = link->bucket("zv_test_age", true);
  ASSERT_TRUE(forever.has_value());
  const std::string k = "k";
  const Bytes v = bytes_of("v");
  ASSERT_TRUE(run((*forever)->create(k, v)).has_value());
  auto aging = link->bucket("zv_test_age", true, 1s);
  ASSERT_TRUE(aging.has_value());
  // Binding with a limit must not empty the bucket: the entry is still there now and goes only
  // once it is older than 1s, although it was written before the limit existed.
  EXPECT_TRUE(run((*aging)->get(k)).has_value());
  EXPECT_TRUE(TestServer::wait_until([&] { return run((*aging)->get(k)).error() == KvError::NotFound; }, 6s));
}

TEST_F(NatsLinkTest, KeyValueCallsSayUnavailableWhenTheServerIsGone) {
  auto link = open_link();
  ASSERT_TRUE(link);
  auto bucket = link->bucket("zv_test_kv_down", true);
  ASSERT_TRUE(bucket.has_value());
  KvBucket& kv = **bucket;
  nats_.stop();
  ASSERT_TRUE(TestServer::wait_until([&] { return !link->connected(); }, 5s));
  const std::string k = "k";
  const Bytes v = bytes_of("v");
  // On a live server this never-written key would read as NotFound; Unavailable keeps an outage
  // from passing for an absent key.
  EXPECT_EQ(run(kv.get(k)).error(), KvError::Unavailable);
  EXPECT_EQ(run(kv.create(k, v)).error(), KvError::Unavailable);
  EXPECT_EQ(run(kv.update(k, v, 1)).error(), KvError::Unavailable);
}

TEST_F(NatsLinkTest, OffloadRunsOffTheCallerAndComesBack) {
  auto link = open_link();
  ASSERT_TRUE(link);
  // The coroutine uses the lambda's captures, and the lambda is a temporary. That works because
  // run() blocks until the coroutine is done, before the full expression ends.
  auto result = run([&]() -> asio::awaitable<std::pair<bool, bool>> {
    const auto job = [&] { return std::this_thread::get_id() != io_thread_id_; };
    const bool off = co_await link->offload(job);
    co_return std::pair{off, std::this_thread::get_id() == io_thread_id_};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_TRUE(result.second);
}

TEST_F(NatsLinkTest, ReconnectsAfterTheServerComesBack) {
  auto link = open_link();
  ASSERT_TRUE(link);
  // connected_ starts out false, so it has to be seen true first; otherwise the wait after the
  // stop could pass without any state report.
  ASSERT_TRUE(TestServer::wait_until([&] { return connected_.load(); }));
  nats_.stop();
  EXPECT_TRUE(TestServer::wait_until([&] { return !link->connected() && !connected_.load(); }, 5s));
  const std::string any = "zv.test.any";
  const Bytes x = bytes_of("x");
  auto down = run(link->request(any, x, 200ms));
  EXPECT_TRUE(std::holds_alternative<NotConnected>(down));
  // No new link is opened: the existing one has to reconnect by itself and report it through
  // on_state.
  ASSERT_TRUE(nats_.start());
  EXPECT_TRUE(TestServer::wait_until([&] { return link->connected() && connected_.load(); }, 10s));
}

// Uses no fixture, because an empty URL list has to be refused without any server running.
TEST(NatsLinkOpen, RefusesNoUrl) {
  NatsLink::Options o;
  EXPECT_FALSE(NatsLink::open(std::move(o)).has_value());
}

}  // namespace
}  // namespace zantvelk::cluster
