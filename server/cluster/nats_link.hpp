#pragma once
// A small C++ face over the NATS C client: one connection that reconnects by
// itself, publish, subscriptions, asynchronous requests with a deadline, and the
// JetStream key-value calls the cluster needs.
//
// The client library runs its own threads (message delivery, timers,
// reconnection; over tls:// also its reader). None of them ever touches server
// state: a subscription's handler is posted into the executor given for it,
// and a request's reply travels through a hand-over to the coroutine that
// waits for it. Over nats:// the connection is read on the `events` worker
// instead of on a reader thread of the client's (see SocketWatch).
//
// The link's end waits until the client is done with every handler of ours:
// once it has returned, no thread of the client touches the link or posts into
// an executor. The requests still waiting are then dropped, which posts into
// their executors: end the link while those still exist (stopped is fine),
// and once nothing runs on them that uses it.
//
// Key-value calls are requests like any other: a read is a JetStream direct
// get, a write a publish carrying the revision it expects, and both wait on
// the link's own reply subject. A worker never blocks on them and no thread
// of ours sits waiting for a reply; only binding a bucket blocks (run it
// through `post_blocking`).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "proto/packet.hpp"
#include "server/ops/metrics.hpp"
#include "server/state/hand_over.hpp"

// The C client's types, kept out of every other header.
struct __natsConnection;
struct __natsSubscription;
struct __natsOptions;
struct __kvStore;
struct __jsCtx;

namespace zantvelk::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

// One message as a handler sees it: copied out of the client's memory.
struct NatsMessage {
  std::string subject;
  std::string reply;  // empty when the sender expects no answer
  Bytes data;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A reply with its headers (JetStream puts a status and the stream sequence there).
struct NatsReply {
  Bytes data;
  Headers headers;
  const std::string* header(std::string_view name) const {
    for (auto& [key, value] : headers) {
      if (key == name) return &value;
    }
    return nullptr;
  }
};

// The outcome of a request.
struct NoResponders {};   // nobody listens on the subject (for a node: it is gone)
struct RequestTimedOut {};
struct NotConnected {};   // the link was down when the request was due
using RequestOutcome = std::variant<Bytes, NoResponders, RequestTimedOut, NotConnected>;
using ReplyOutcome = std::variant<NatsReply, NoResponders, RequestTimedOut, NotConnected>;

// One request of a batch sent together.
struct OutgoingRequest {
  std::string subject;
  Bytes data;
  Headers headers;
};

namespace detail {
struct SubscriptionTable;
class SocketWatch;
struct CallbackGate;
}

// A subscription; unsubscribes when destroyed. Its handler may still run once
// after that if a message was already on its way, so handlers hold what they use.
// It outlives a connection the client gave up: the link subscribes it again on
// the next one.
class NatsSubscription {
 public:
  ~NatsSubscription();
  NatsSubscription(const NatsSubscription&) = delete;
  NatsSubscription& operator=(const NatsSubscription&) = delete;

 private:
  friend class NatsLink;
  NatsSubscription(std::shared_ptr<detail::SubscriptionTable> table, std::uint64_t id)
      : table_(std::move(table)), id_(id) {}
  std::shared_ptr<detail::SubscriptionTable> table_;
  std::uint64_t id_ = 0;
};

// A key-value entry as read. A deleted key reads as its deletion marker: no
// value, and the revision a write must name to take the key again.
struct KvEntry {
  Bytes value;
  std::uint64_t revision = 0;
  bool deleted = false;
};

// Failures of a key-value call.
enum class KvError {
  NotFound,      // no such key (or it was deleted)
  Exists,        // create: the key holds a value
  WrongRevision, // update: the key moved on since the revision given
  Unavailable,   // the link is down, or the server did not answer in time
};

class NatsLink;

// A bound bucket. Every call is one request on the link (a create over a
// deleted key three), run from a coroutine on a worker; it resumes there. The
// link must outlive the bucket's calls: it is closed only once the workers
// have stopped. Pass named values (see NatsLink::request).
class KvBucket {
 public:
  ~KvBucket();
  KvBucket(const KvBucket&) = delete;
  KvBucket& operator=(const KvBucket&) = delete;

  asio::awaitable<Result<KvEntry, KvError>> get(const std::string& key);
  // The entries of `keys`, asked all at once; in the same order.
  asio::awaitable<std::vector<Result<KvEntry, KvError>>> get_all(const std::vector<std::string>& keys);
  // Only where the key holds nothing (never written, or deleted).
  asio::awaitable<Result<std::uint64_t, KvError>> create(const std::string& key, const Bytes& value);
  // Only while the key's latest revision is `last_revision`.
  asio::awaitable<Result<std::uint64_t, KvError>> update(const std::string& key, const Bytes& value,
                                                         std::uint64_t last_revision);
  asio::awaitable<Result<std::uint64_t, KvError>> remove(const std::string& key);

 private:
  friend class NatsLink;
  KvBucket() = default;
  OutgoingRequest get_request(const std::string& key) const;
  Result<KvEntry, KvError> entry_of(const ReplyOutcome& outcome) const;
  asio::awaitable<Result<std::uint64_t, KvError>> write(const std::string& key, const Bytes& value,
                                                        const Headers& headers, KvError refused, metrics::KvOp op);
  Result<KvEntry, KvError> blocking_get(const std::string& key);

  NatsLink* link_ = nullptr;
  __kvStore* kv_ = nullptr;
  std::string key_prefix_;  // "$KV.<bucket>."
  std::string direct_get_;  // "$JS.API.DIRECT.GET.KV_<bucket>.", empty when the stream has no direct get
};

class NatsLink {
 public:
  struct Options {
    std::vector<std::string> urls;
    std::string name;                            // shown by the server's monitoring
    std::chrono::milliseconds kv_wait = 2000ms;  // a key-value call waits this long for the server
    std::chrono::milliseconds reconnect_wait = 250ms;
    std::chrono::milliseconds ping_interval = 1000ms;  // a dead server is noticed after two missed pings
    int kv_threads = 2;  // for the few blocking calls: binding a bucket
    // Proof of who we are beyond the URLs (empty: none), and the CA that signs
    // the servers' certificates for tls:// URLs (empty: the system's).
    std::string creds_file;
    std::string ca_file;
    std::string cert_file;
    std::string key_file;
    // Called (posted into `events`) on every change between connected and not.
    std::function<void(bool connected)> on_state;
    // A single-threaded worker; over nats:// it also reads the connection.
    asio::any_io_executor events;
  };

  // Starts connecting; a server that is not up yet is retried in the background,
  // so this only fails on bad settings, or when a server refuses the link
  // (credentials, TLS). `on_state(true)` follows each (re)connection.
  static Result<std::unique_ptr<NatsLink>, std::string> open(Options options);
  // The same in two steps, for an owner that must hold the link before its
  // first `on_state` can run: create() only checks the settings, connect()
  // starts connecting.
  static Result<std::unique_ptr<NatsLink>, std::string> create(Options options);
  Result<void, std::string> connect();
  ~NatsLink();
  NatsLink(const NatsLink&) = delete;
  NatsLink& operator=(const NatsLink&) = delete;

  bool connected() const;

  // Never blocks on the network (the client buffers, also while reconnecting).
  bool publish(std::string_view subject, std::span<const std::uint8_t> data, std::string_view reply = {});

  // `handler` runs on `executor`, one message at a time per subscription only if
  // `executor` is a strand or single-threaded.
  Result<std::unique_ptr<NatsSubscription>, std::string> subscribe(
      const std::string& subject, asio::any_io_executor executor, std::function<void(NatsMessage)> handler);

  // Publishes `data` to `subject` and waits for the first reply until `timeout`.
  // Both are read before the first suspension; name them in the caller (a
  // temporary inside a co_await operand is not safe with GCC 12).
  asio::awaitable<RequestOutcome> request(const std::string& subject, const Bytes& data,
                                          std::chrono::milliseconds timeout);
  // The same with headers on the way out, and the reply's headers kept.
  asio::awaitable<ReplyOutcome> request_message(const OutgoingRequest& request, std::chrono::milliseconds timeout);
  // All of `requests` sent before the first reply is awaited; the outcomes in
  // their order, each within `timeout` of the start.
  asio::awaitable<std::vector<ReplyOutcome>> request_all(const std::vector<OutgoingRequest>& requests,
                                                         std::chrono::milliseconds timeout);
  std::chrono::milliseconds kv_wait() const { return options_.kv_wait; }

  // Creates the bucket if it is not there (an existing one keeps its other
  // settings but takes `max_age`) and binds to it. Blocking. `max_age` 0:
  // entries never expire; otherwise an entry not written again within
  // `max_age` goes.
  Result<std::unique_ptr<KvBucket>, std::string> bucket(const std::string& name, bool memory_storage,
                                                        std::chrono::milliseconds max_age = 0ms);

  struct BucketSettings {
    std::string name;
    bool memory_storage = false;
    std::chrono::milliseconds max_age = 0ms;
    // None: three when the deployment counts three servers or more, else one.
    std::optional<int> replicas;
  };
  struct BoundBucket {
    std::unique_ptr<KvBucket> bucket;
    int wanted_replicas = 1;
    int replicas = 0;     // what the stream holds now (0: not known)
    std::string warning;  // the bucket is bound, but not as wanted
  };
  // The same with replicas: a new bucket is made with those wanted; an existing
  // one with fewer is given more (a warning when the servers refuse).
  Result<BoundBucket, std::string> bind_bucket(const BucketSettings& settings);

  // The servers this link knows of: those configured and those the servers
  // told it about.
  int known_servers();

  // Runs `f` on the link's pool, nobody waiting for it.
  template <class F>
  void post_blocking(F f) {
    asio::post(pool_, std::move(f));
  }

  // Runs `f` on the link's pool and resumes the caller on its own executor with
  // the result. Pass a named function object (see request). For blocking calls
  // of the client library only.
  template <class F>
  auto offload(const F& f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this](auto handler, F fn) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool_, [h = std::move(handler), fn = std::move(fn), ex]() mutable {
            R r = fn();
            asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable, F(f));
  }

 private:
  explicit NatsLink(Options options);

 public:
  // For the client library's callbacks only.
  void deliver_reply(std::uint64_t id, ReplyOutcome outcome);
  void report_state(bool up);
  void report_closed(__natsConnection* nc);
  void report_error(__natsConnection* nc, int status);
  const std::string& reply_prefix() const { return reply_prefix_; }
  // Reading on the `events` worker: the watch of a new connection.
  std::shared_ptr<detail::SocketWatch> make_watch(__natsConnection* nc);

 private:
  struct Pending {
    std::uint64_t id = 0;
    std::unique_ptr<HandOverReceiver<ReplyOutcome>> reply;
  };
  // Registers the waiter, then publishes; nothing when the publish failed.
  std::optional<Pending> begin_request(const OutgoingRequest& request, const asio::any_io_executor& executor);
  asio::awaitable<ReplyOutcome> finish_request(Pending& pending, RuntimeClock::time_point deadline);
  // Its waiter no longer waits (published nothing, or gave up): a late reply is dropped.
  void forget_request(std::uint64_t id);
  bool publish_with_headers(const std::string& subject, const std::string& reply, std::span<const std::uint8_t> data,
                            const Headers& headers);

  // A connection the client gave up (it does after the same refusal twice,
  // e.g. credentials changed on the servers) is replaced by a new one, tried
  // with back-off until it holds; on the pool.
  void rebuild();
  // The first connection, or a replacement: connected, or retrying in the background.
  // The JetStream context and the reply subscription on `nc`; under conn_mutex_.
  Result<void, std::string> attach_connection(__natsConnection* nc);
  // Closes `nc` (if still open), waits for its last callback, frees it.
  void close_and_free(__natsConnection* nc);

  Options options_;
  __natsOptions* opts_ = nullptr;
  // The connection and what lives on it, replaced as a whole by rebuild():
  // readers hold the lock shared while they use them.
  mutable std::shared_mutex conn_mutex_;
  __natsConnection* nc_ = nullptr;
  __jsCtx* js_ = nullptr;
  std::atomic<__natsConnection*> current_{nullptr};  // nc_, for the callbacks
  std::shared_ptr<detail::SubscriptionTable> subscriptions_;
  // Every handler the client runs for us passes it (see the destructor).
  std::shared_ptr<detail::CallbackGate> gate_;
  std::atomic<bool> rebuilding_{false};
  asio::thread_pool pool_;

  // Replies come to one wildcard subject of this link; each request waits on
  // its own number.
  std::string reply_prefix_;
  __natsSubscription* reply_sub_ = nullptr;
  std::mutex replies_mutex_;
  absl::flat_hash_map<std::uint64_t, HandOverSender<ReplyOutcome>> replies_;
  std::atomic<std::uint64_t> next_request_{1};

  // The client's callback thread may still be reporting a disconnection while
  // the link closes: state reports stop first, and a connection is freed only
  // after its closed callback, the last one the client delivers, has run.
  std::atomic<bool> closing_{false};
  std::mutex closed_mutex_;
  std::condition_variable closed_cv_;
  std::vector<__natsConnection*> closed_;  // connections whose closed callback ran
  std::mutex error_mutex_;
  std::string last_error_;  // logged once per change
};

// A random identifier of this process among the nodes, usable as a subject token.
std::string random_node_name();

}  // namespace zantvelk::cluster
