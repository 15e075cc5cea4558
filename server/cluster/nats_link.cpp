#include "server/cluster/nats_link.hpp"

#include <nats/nats.h>

#include <charconv>
#include <random>

#include <boost/asio/this_coro.hpp>

namespace zantvelk::cluster {

namespace {

bool link_trouble(natsStatus s) {
  return s == NATS_TIMEOUT || s == NATS_CONNECTION_CLOSED || s == NATS_CONNECTION_DISCONNECTED ||
         s == NATS_NO_SERVER || s == NATS_STALE_CONNECTION || s == NATS_NOT_YET_CONNECTED ||
         s == NATS_IO_ERROR || s == NATS_NO_RESPONDERS;
}

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last) text += std::string(": ") + last;
  return text;
}

Bytes copy_data(natsMsg* msg) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const int len = natsMsg_GetDataLength(msg);
  if (!data || len <= 0) return {};
  return Bytes(data, data + len);
}

struct SubscriptionClosure {
  std::shared_ptr<void> keep;  // the Target, alive until the last handler returned
  asio::any_io_executor executor;
  std::function<void(NatsMessage)>* handler;
};

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<SubscriptionClosure*>(closure);
  NatsMessage m;
  m.subject = natsMsg_GetSubject(msg);
  if (const char* r = natsMsg_GetReply(msg)) m.reply = r;
  m.data = copy_data(msg);
  natsMsg_Destroy(msg);
  // The handler itself runs on its executor, never on the client's thread.
  asio::post(c->executor, [keep = c->keep, h = c->handler, m = std::move(m)]() mutable { (*h)(std::move(m)); });
}

void on_subscription_complete(void* closure) { delete static_cast<SubscriptionClosure*>(closure); }

void on_reply_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* link = static_cast<NatsLink*>(closure);
  // The reply subject is "<prefix>.<number>".
  std::string_view subject = natsMsg_GetSubject(msg);
  std::uint64_t id = 0;
  const auto& prefix = link->reply_prefix();
  if (subject.size() > prefix.size() + 1) {
    auto tail = subject.substr(prefix.size() + 1);
    std::from_chars(tail.data(), tail.data() + tail.size(), id);
  }
  RequestOutcome outcome = natsMsg_IsNoResponders(msg) ? RequestOutcome{NoResponders{}} : RequestOutcome{copy_data(msg)};
  natsMsg_Destroy(msg);
  link->deliver_reply(id, std::move(outcome));
}

void on_disconnected_cb(natsConnection*, void* closure) { static_cast<NatsLink*>(closure)->report_state(false); }
void on_connected_cb(natsConnection*, void* closure) { static_cast<NatsLink*>(closure)->report_state(true); }
void on_closed_cb(natsConnection*, void* closure) { static_cast<NatsLink*>(closure)->report_closed(); }

}  // namespace

std::string random_node_name() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) name.push_back(HEX[rd() & 15]);
  return name;
}

// --- subscriptions ---------------------------------------------------------------

NatsSubscription::~NatsSubscription() {
  if (!sub_) return;
  natsSubscription_Unsubscribe(sub_);
  natsSubscription_Destroy(sub_);
}

// --- key-value -------------------------------------------------------------------

KvBucket::~KvBucket() {
  if (kv_) kvStore_Destroy(kv_);
}

Result<KvEntry, KvError> KvBucket::get(std::string_view key) {
  const std::string k(key);
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, k.c_str());
  if (s == NATS_NOT_FOUND) return KvError::NotFound;
  if (s != NATS_OK) return KvError::Unavailable;
  KvEntry out;
  const auto* data = static_cast<const std::uint8_t*>(kvEntry_Value(e));
  const int len = kvEntry_ValueLen(e);
  if (data && len > 0) out.value.assign(data, data + len);
  out.revision = kvEntry_Revision(e);
  kvEntry_Destroy(e);
  return out;
}

Result<std::uint64_t, KvError> KvBucket::create(std::string_view key, std::span<const std::uint8_t> value) {
  const std::string k(key);
  std::uint64_t rev = 0;
  natsStatus s = kvStore_Create(&rev, kv_, k.c_str(), value.data(), static_cast<int>(value.size()));
  if (s == NATS_OK) return rev;
  return link_trouble(s) ? KvError::Unavailable : KvError::Exists;
}

Result<std::uint64_t, KvError> KvBucket::update(std::string_view key, std::span<const std::uint8_t> value,
                                                std::uint64_t last_revision) {
  const std::string k(key);
  std::uint64_t rev = 0;
  natsStatus s =
      kvStore_Update(&rev, kv_, k.c_str(), value.data(), static_cast<int>(value.size()), last_revision);
  if (s == NATS_OK) return rev;
  return link_trouble(s) ? KvError::Unavailable : KvError::WrongRevision;
}

Result<std::uint64_t, KvError> KvBucket::put(std::string_view key, std::span<const std::uint8_t> value) {
  const std::string k(key);
  std::uint64_t rev = 0;
  natsStatus s = kvStore_Put(&rev, kv_, k.c_str(), value.data(), static_cast<int>(value.size()));
  if (s == NATS_OK) return rev;
  return KvError::Unavailable;
}

Result<void, KvError> KvBucket::remove(std::string_view key) {
  const std::string k(key);
  natsStatus s = kvStore_Delete(kv_, k.c_str());
  if (s == NATS_OK) return {};
  return KvError::Unavailable;
}

// --- the link --------------------------------------------------------------------

NatsLink::NatsLink(Options options)
    : options_(std::move(options)), pool_(static_cast<std::size_t>(options_.kv_threads)) {}

Result<std::unique_ptr<NatsLink>, std::string> NatsLink::open(Options options) {
  auto link = create(std::move(options));
  if (!link) return link.error();
  auto connected = (*link)->connect();
  if (!connected) return connected.error();
  return link;
}

Result<std::unique_ptr<NatsLink>, std::string> NatsLink::create(Options options) {
  if (options.urls.empty()) return std::string("no NATS URL");
  std::unique_ptr<NatsLink> link(new NatsLink(std::move(options)));
  auto& o = link->options_;
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return std::string("cannot create NATS options");
  link->opts_ = opts;
  std::vector<const char*> urls;
  for (auto& u : o.urls) urls.push_back(u.c_str());
  natsStatus s = natsOptions_SetServers(opts, urls.data(), static_cast<int>(urls.size()));
  if (s != NATS_OK) return "invalid NATS URL: " + status_text(s);
  if (!o.name.empty()) natsOptions_SetName(opts, o.name.c_str());
  natsOptions_SetAllowReconnect(opts, true);
  natsOptions_SetMaxReconnect(opts, -1);  // for ever: the node rejoins by itself
  natsOptions_SetReconnectWait(opts, o.reconnect_wait.count());
  natsOptions_SetPingInterval(opts, o.ping_interval.count());
  natsOptions_SetMaxPingsOut(opts, 2);
  natsOptions_SetTimeout(opts, 2000);
  // Subscriptions share the library's delivery threads instead of one each:
  // a node holds one subscription per relay waiting for its joiner.
  natsOptions_UseGlobalMessageDelivery(opts, true);
  // Every publish of ours is one step of a Velk's exchange that someone waits
  // for (a delivery, its reply, an answer): send at once instead of batching.
  natsOptions_SetSendAsap(opts, true);
  natsOptions_SetDisconnectedCB(opts, on_disconnected_cb, link.get());
  natsOptions_SetReconnectedCB(opts, on_connected_cb, link.get());
  natsOptions_SetClosedCB(opts, on_closed_cb, link.get());
  natsOptions_SetRetryOnFailedConnect(opts, true, on_connected_cb, link.get());
  return link;
}

Result<void, std::string> NatsLink::connect() {
  NatsLink* link = this;
  natsStatus s = natsConnection_Connect(&link->nc_, opts_);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return "cannot connect to NATS: " + status_text(s);

  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = options_.kv_wait.count();
  s = natsConnection_JetStream(&link->js_, link->nc_, &jo);
  if (s != NATS_OK) return "cannot use JetStream: " + status_text(s);

  link->reply_prefix_ = "zv.reply." + random_node_name();
  const std::string wildcard = link->reply_prefix_ + ".*";
  s = natsConnection_Subscribe(&link->reply_sub_, link->nc_, wildcard.c_str(), on_reply_message, link);
  if (s != NATS_OK) return "cannot subscribe: " + status_text(s);
  if (natsConnection_Status(link->nc_) == NATS_CONN_STATUS_CONNECTED) link->report_state(true);
  return {};
}

NatsLink::~NatsLink() {
  closing_.store(true, std::memory_order_release);
  if (reply_sub_) {
    natsSubscription_Unsubscribe(reply_sub_);
    natsSubscription_Destroy(reply_sub_);
  }
  if (js_) jsCtx_Destroy(js_);
  if (nc_) {
    natsConnection_Close(nc_);
    {
      // Bounded: a client that never delivers it must not hang the exit.
      std::unique_lock lock(closed_mutex_);
      closed_cv_.wait_for(lock, std::chrono::seconds(5), [this] { return closed_; });
    }
    natsConnection_Destroy(nc_);
  }
  if (opts_) natsOptions_Destroy(opts_);
  pool_.join();
  std::lock_guard lock(replies_mutex_);
  replies_.clear();  // their waiters see a dropped hand-over
}

void NatsLink::report_closed() {
  std::lock_guard lock(closed_mutex_);
  closed_ = true;
  closed_cv_.notify_all();
}

void NatsLink::report_state(bool up) {
  if (closing_.load(std::memory_order_acquire)) return;
  if (!options_.on_state || !options_.events) return;
  asio::post(options_.events, [cb = options_.on_state, up] { cb(up); });
}

bool NatsLink::connected() const { return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

bool NatsLink::publish(std::string_view subject, std::span<const std::uint8_t> data, std::string_view reply) {
  const std::string subj(subject);
  natsStatus s;
  if (reply.empty()) {
    s = natsConnection_Publish(nc_, subj.c_str(), data.data(), static_cast<int>(data.size()));
  } else {
    const std::string r(reply);
    s = natsConnection_PublishRequest(nc_, subj.c_str(), r.c_str(), data.data(), static_cast<int>(data.size()));
  }
  return s == NATS_OK;
}

Result<std::unique_ptr<NatsSubscription>, std::string> NatsLink::subscribe(
    const std::string& subject, asio::any_io_executor executor, std::function<void(NatsMessage)> handler) {
  std::unique_ptr<NatsSubscription> sub(new NatsSubscription());
  auto target = std::make_shared<NatsSubscription::Target>(
      NatsSubscription::Target{std::move(executor), std::move(handler)});
  auto* closure = new SubscriptionClosure{target, target->executor, &target->handler};
  natsStatus s = natsConnection_Subscribe(&sub->sub_, nc_, subject.c_str(), on_message, closure);
  if (s != NATS_OK) {
    delete closure;
    return "cannot subscribe to " + subject + ": " + status_text(s);
  }
  if (natsSubscription_SetOnCompleteCB(sub->sub_, on_subscription_complete, closure) != NATS_OK) {
    // Already closed (the connection went): nothing more will be delivered.
    delete closure;
  }
  return sub;
}

void NatsLink::deliver_reply(std::uint64_t id, RequestOutcome outcome) {
  std::optional<HandOverSender<RequestOutcome>> waiter;
  {
    std::lock_guard lock(replies_mutex_);
    auto node = replies_.extract(id);
    if (node.empty()) return;  // late: its requester stopped waiting
    waiter.emplace(std::move(node.mapped()));
  }
  waiter->send(std::move(outcome));
}

asio::awaitable<RequestOutcome> NatsLink::request(const std::string& subject, const Bytes& data,
                                                  std::chrono::milliseconds timeout) {
  if (!connected()) co_return NotConnected{};
  auto executor = co_await asio::this_coro::executor;
  HandOverReceiver<RequestOutcome> reply(executor);
  const std::uint64_t id = next_request_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(replies_mutex_);
    replies_.emplace(id, reply.make_sender());
  }
  const std::string reply_subject = reply_prefix_ + "." + std::to_string(id);
  if (!publish(subject, data, reply_subject)) {
    std::lock_guard lock(replies_mutex_);
    replies_.erase(id);
    co_return NotConnected{};
  }
  auto outcome = co_await reply.receive(asio::steady_timer::clock_type::now() + timeout);
  if (auto* r = std::get_if<RequestOutcome>(&outcome)) co_return std::move(*r);
  {
    std::optional<HandOverSender<RequestOutcome>> gone;
    std::lock_guard lock(replies_mutex_);
    auto node = replies_.extract(id);
    if (!node.empty()) gone.emplace(std::move(node.mapped()));
  }
  if (std::holds_alternative<HandOverDropped>(outcome)) co_return NotConnected{};
  co_return RequestTimedOut{};
}

Result<std::unique_ptr<KvBucket>, std::string> NatsLink::bucket(const std::string& name, bool memory_storage,
                                                                std::chrono::milliseconds max_age) {
  std::unique_ptr<KvBucket> b(new KvBucket());
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = name.c_str();
  cfg.History = 1;
  cfg.TTL = max_age.count();
  cfg.StorageType = memory_storage ? js_MemoryStorage : js_FileStorage;
  natsStatus s = js_CreateKeyValue(&b->kv_, js_, &cfg);
  if (s != NATS_OK) {
    // Made by another node, possibly with other settings: use it as it is.
    s = js_KeyValue(&b->kv_, js_, name.c_str());
  }
  if (s != NATS_OK) return "cannot open key-value bucket " + name + ": " + status_text(s);
  return b;
}

}  // namespace zantvelk::cluster
