#include "server/cluster/nats_link.hpp"

#include <nats/nats.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <string_view>
#include <random>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include "server/ops/event_log.hpp"
#include "server/ops/metrics.hpp"

#ifndef ZV_NATS_LOCK_SPINS
#define ZV_NATS_LOCK_SPINS 0
#endif

namespace zantvelk::cluster {

namespace detail {
// The client runs our handlers on its delivery threads and frees nothing of
// ours by itself: each subscription's closure is freed by its completion
// callback, which comes once the subscription is closed and its last handler
// has returned. The gate counts the closures not yet completed and the
// handlers running now; the link's end shuts it and waits for both to reach
// none, so that once the link is gone no thread of the client is inside our
// code or posts into an executor.
struct CallbackGate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t open = 0;    // closures the client has not completed yet
  std::size_t inside = 0;  // handlers inside the gate now
  bool shut = false;       // the link is ending: handlers do nothing
  std::vector<std::shared_ptr<void>> orphans;  // closures no completion will free
};
}  // namespace detail

namespace {


// The client's last error text without its source locations ("(conn.c:123): ").
std::string without_locations(std::string text) {
  for (std::size_t at = text.find('('); at != std::string::npos; at = text.find('(', at)) {
    const auto close = text.find("): ", at);
    const auto dot_c = text.find(".c:", at);
    if (close == std::string::npos || dot_c == std::string::npos || dot_c > close) {
      ++at;
      continue;
    }
    text.erase(at, close + 3 - at);
  }
  return text;
}

std::string status_text(natsStatus s) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last && *last) {
    std::string detail = without_locations(last);
    // OpenSSL had no reason of its own for a file it could not open.
    if (detail.ends_with(": (null)")) detail.resize(detail.size() - 8);
    if (detail != text) text += ": " + detail;
  }
  return text;
}

// Why a file the link needs cannot be read, or nothing: said before the
// client is given its name, so that a wrong path is named with the system's
// reason instead of the client's later and vaguer one.
std::optional<std::string> unreadable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  ::close(fd);
  return std::nullopt;
}

// What a server's refusal of the link looks like: retrying will not help
// until the settings change.
bool is_refusal(natsStatus s) {
  return s == NATS_CONNECTION_AUTH_FAILED || s == NATS_NOT_PERMITTED || s == NATS_SSL_ERROR ||
         s == NATS_SECURE_CONNECTION_WANTED || s == NATS_SECURE_CONNECTION_REQUIRED;
}

// The payload is raw bytes with a separate length, not a terminated string. A message without
// payload gives an empty vector.
Bytes copy_data(natsMsg* msg) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const int len = natsMsg_GetDataLength(msg);
  if (!data || len <= 0) return {};
  return Bytes(data, data + len);
}

struct SubscriptionTarget {
  asio::any_io_executor executor;
  std::function<void(NatsMessage)> handler;
};

// A handler of ours run by the client: inside the gate while it runs, and
// nothing at all once the link has shut it.
class GateEntry {
 public:
  explicit GateEntry(detail::CallbackGate& gate) : gate_(gate) {
    std::lock_guard lock(gate_.mutex);
    if (gate_.shut) return;
    ++gate_.inside;
    entered_ = true;
  }
  ~GateEntry() {
    if (!entered_) return;
    std::lock_guard lock(gate_.mutex);
    if (--gate_.inside == 0) gate_.changed.notify_all();
  }
  GateEntry(const GateEntry&) = delete;
  GateEntry& operator=(const GateEntry&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  detail::CallbackGate& gate_;
  bool entered_ = false;
};

// One per subscription of the client (a subscription subscribed again on a
// new connection gets another), freed when the client is done with it.
struct SubscriptionClosure {
  std::shared_ptr<detail::CallbackGate> gate;
  std::shared_ptr<SubscriptionTarget> keep;  // alive until the last handler returned
  asio::any_io_executor executor;
  std::function<void(NatsMessage)>* handler;
};

// The link's reply subscription on one connection.
struct ReplyClosure {
  std::shared_ptr<detail::CallbackGate> gate;
  NatsLink* link;
};

// The client calls this once a subscription is closed and its last handler
// has returned: from here it never reads the closure again.
template <class Closure>
void on_closure_complete(void* closure) {
  auto* c = static_cast<Closure*>(closure);
  const std::shared_ptr<detail::CallbackGate> gate = std::move(c->gate);
  delete c;  // what it kept goes with it, before the link may end
  std::lock_guard lock(gate->mutex);
  --gate->open;
  gate->changed.notify_all();
}

// Gives `closure` to the client with `sub` (subscribed with it), to be freed
// by its completion callback; the gate counts it until then.
template <class Closure>
void hand_over_closure(natsSubscription* sub, Closure* closure) {
  auto gate = closure->gate;
  {
    std::lock_guard lock(gate->mutex);
    ++gate->open;
  }
  if (natsSubscription_SetOnCompleteCB(sub, on_closure_complete<Closure>, closure) == NATS_OK) return;
  // The client closed it in the moment since it was made (the connection went):
  // no completion will come, and a handler may still be on its way into the
  // closure. It is kept until the link ends, and counted no longer.
  std::lock_guard lock(gate->mutex);
  --gate->open;
  gate->orphans.push_back(std::shared_ptr<void>(closure, [](void* p) { delete static_cast<Closure*>(p); }));
}

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<SubscriptionClosure*>(closure);
  GateEntry entry(*c->gate);
  if (!entry) {
    natsMsg_Destroy(msg);  // the link is closing: nobody takes it
    return;
  }
  NatsMessage m;
  m.subject = natsMsg_GetSubject(msg);
  if (const char* r = natsMsg_GetReply(msg)) m.reply = r;
  m.data = copy_data(msg);
  natsMsg_Destroy(msg);
  // The handler itself runs on its executor, never on the client's thread.
  asio::post(c->executor, [keep = c->keep, h = c->handler, m = std::move(m)]() mutable { (*h)(std::move(m)); });
}

natsStatus subscribe_on(natsConnection* nc, const std::string& subject, const std::shared_ptr<detail::CallbackGate>& gate,
                        const std::shared_ptr<SubscriptionTarget>& target, natsSubscription** out) {
  auto* closure = new SubscriptionClosure{gate, target, target->executor, &target->handler};
  natsStatus s = natsConnection_Subscribe(out, nc, subject.c_str(), on_message, closure);
  if (s != NATS_OK) {
    delete closure;
    *out = nullptr;
    return s;
  }
  hand_over_closure(*out, closure);
  return NATS_OK;
}

void on_reply_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* c = static_cast<ReplyClosure*>(closure);
  GateEntry entry(*c->gate);
  if (!entry) {
    natsMsg_Destroy(msg);  // the link is closing: its requests are dropped
    return;
  }
  auto* link = c->link;
  // The reply subject is "<prefix>.<number>".
  std::string_view subject = natsMsg_GetSubject(msg);
  std::uint64_t id = 0;
  const auto& prefix = link->reply_prefix();
  if (subject.size() > prefix.size() + 1) {
    auto tail = subject.substr(prefix.size() + 1);
    std::from_chars(tail.data(), tail.data() + tail.size(), id);
  }
  if (natsMsg_IsNoResponders(msg)) {
    natsMsg_Destroy(msg);
    link->deliver_reply(id, NoResponders{});
    return;
  }
  NatsReply reply;
  reply.data = copy_data(msg);
  const char** keys = nullptr;
  int count = 0;
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      if (natsMsgHeader_Get(msg, keys[i], &value) == NATS_OK && value) reply.headers.emplace_back(keys[i], value);
    }
    std::free(static_cast<void*>(keys));
  }
  natsMsg_Destroy(msg);
  link->deliver_reply(id, std::move(reply));
}

void on_disconnected_cb(natsConnection*, void* closure) { static_cast<NatsLink*>(closure)->report_state(false); }
void on_connected_cb(natsConnection* nc, void* closure) {
  // The client also calls this when it gives up connecting at its close.
  if (natsConnection_Status(nc) != NATS_CONN_STATUS_CONNECTED) return;
  static_cast<NatsLink*>(closure)->report_state(true);
}
void on_closed_cb(natsConnection* nc, void* closure) { static_cast<NatsLink*>(closure)->report_closed(nc); }
void on_error_cb(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
  static_cast<NatsLink*>(closure)->report_error(nc, static_cast<int>(err));
}

}  // namespace

// --- the connection read on a worker ----------------------------------------------

namespace detail {

// A connection of the link read on a worker (the client's event-loop mode)
// instead of on the client's reader thread. Each reply used to wake three
// threads in turn (the reader, the delivery thread, the waiting worker), each
// wake-up a switch on the node's few cores; read on a worker, the bytes of a
// reply wake the worker itself, and the delivery thread hands the reply to its
// waiter. (The delivery thread stays: a reply taken from a subscription
// nobody delivers loses its subject when it says "no responders", and with it
// the request it answers.)
//
// The client calls in from any of its threads, sometimes under its own lock,
// so those calls only set flags and post into the worker; all of the socket's
// watching happens there. The client closes its own descriptor when a
// connection breaks, and the number may be reused at once: the watch keeps a
// descriptor of its own for the same socket, deregistered and closed only on
// the worker. Calls into the client run under `mutex_`, which detach() takes
// too: once the client has detached the connection (it is closing, and will be
// freed), nothing here touches it again.
class SocketWatch : public std::enable_shared_from_this<SocketWatch> {
 public:
  SocketWatch(asio::any_io_executor executor, natsConnection* nc) : executor_(std::move(executor)), nc_(nc) {}

  // A (new) socket of the connection: watched for reading from now on.
  // The client calls this under its connection's lock, which a read on the
  // worker takes under `mutex_`: nothing here may take `mutex_`.
  bool attach(int fd) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return false;
    reading_.store(true);
    writing_.store(false);
    asio::post(executor_, [self = shared_from_this(), own] { self->adopt(own); });
    return true;
  }
  void want_read(bool on) {
    reading_.store(on);
    asio::post(executor_, [self = shared_from_this()] { self->update(); });
  }
  void want_write(bool on) {
    writing_.store(on);
    asio::post(executor_, [self = shared_from_this()] { self->update(); });
  }
  void detach() {
    {
      std::lock_guard lock(mutex_);
      detached_ = true;
    }
    reading_.store(false);
    writing_.store(false);
    asio::post(executor_, [self = shared_from_this()] { self->update(); });
  }

 private:
  // On the worker from here on.
  void adopt(int fd) {
    socket_.reset();  // the previous socket's wait ends as aborted
    ++generation_;
    read_armed_ = write_armed_ = false;
    socket_.emplace(executor_, fd);
    update();
  }

  void update() {
    if (!socket_) return;
    if (!reading_.load() && !writing_.load()) {
      // The client stopped watching this socket: it broke, or the connection
      // is closing. A new one comes with adopt().
      socket_.reset();
      ++generation_;
      read_armed_ = write_armed_ = false;
      return;
    }
    if (reading_.load() && !read_armed_) arm(asio::posix::descriptor_base::wait_read);
    if (writing_.load() && !write_armed_) arm(asio::posix::descriptor_base::wait_write);
  }

  void arm(asio::posix::descriptor_base::wait_type type) {
    const bool read = type == asio::posix::descriptor_base::wait_read;
    (read ? read_armed_ : write_armed_) = true;
    socket_->async_wait(type, [self = shared_from_this(), generation = generation_, read](boost::system::error_code ec) {
      if (generation != self->generation_) return;  // a socket since replaced
      (read ? self->read_armed_ : self->write_armed_) = false;
      if (ec) return;
      if (read) {
        self->readable();
      } else {
        self->writable();
      }
    });
  }

  void readable() {
    // The socket's readiness is reported once per arrival: read what is there
    // (the client reads one buffer per call), a bounded number of times, then
    // go round the worker's other work before reading on.
    constexpr int ROUNDS = 16;
    for (int round = 0; round < ROUNDS; ++round) {
      {
        std::lock_guard lock(mutex_);
        if (detached_) return;
        natsConnection_ProcessReadEvent(nc_);
      }
      if (!socket_ || !reading_.load()) return update();
      int waiting = 0;
      if (::ioctl(socket_->native_handle(), FIONREAD, &waiting) != 0 || waiting <= 0) return update();
    }
    asio::post(executor_, [self = shared_from_this(), generation = generation_] {
      if (generation == self->generation_ && self->socket_) self->readable();
    });
  }

  void writable() {
    {
      std::lock_guard lock(mutex_);
      if (detached_) return;
      natsConnection_ProcessWriteEvent(nc_);
    }
    update();
  }

  const asio::any_io_executor executor_;
  natsConnection* const nc_;
  // Recursive: the client may detach from within a call made under it. A
  // connection is detached once, at its close (a new connection gets a new
  // watch), so `detached_` never goes back.
  std::recursive_mutex mutex_;
  bool detached_ = false;
  std::atomic<bool> reading_{false};
  std::atomic<bool> writing_{false};
  // The worker's alone.
  std::optional<asio::posix::stream_descriptor> socket_;
  std::uint64_t generation_ = 0;
  bool read_armed_ = false;
  bool write_armed_ = false;
};

}  // namespace detail

namespace {

// The client's event-loop callbacks; its user data for a connection is a
// shared_ptr to that connection's watch, freed at detach.
natsStatus on_attach(void** user, void* loop, natsConnection* nc, natsSock fd) {
  auto* link = static_cast<NatsLink*>(loop);
  auto* watch = static_cast<std::shared_ptr<detail::SocketWatch>*>(*user);
  const bool fresh = watch == nullptr;
  if (fresh) watch = new std::shared_ptr<detail::SocketWatch>(link->make_watch(nc));
  if (!(*watch)->attach(static_cast<int>(fd))) {
    if (fresh) delete watch;
    return NATS_ERR;
  }
  *user = watch;
  return NATS_OK;
}

natsStatus on_read_interest(void* user, bool add) {
  (*static_cast<std::shared_ptr<detail::SocketWatch>*>(user))->want_read(add);
  return NATS_OK;
}

natsStatus on_write_interest(void* user, bool add) {
  (*static_cast<std::shared_ptr<detail::SocketWatch>*>(user))->want_write(add);
  return NATS_OK;
}

natsStatus on_detach(void* user) {
  auto* watch = static_cast<std::shared_ptr<detail::SocketWatch>*>(user);
  (*watch)->detach();
  delete watch;
  return NATS_OK;
}

// Reading on a worker needs a worker, and a plain socket: with TLS the client
// may wait inside a read for the rest of a record, which a worker must not.
bool reads_on_worker(const NatsLink::Options& o) {
  if (!o.events || !o.ca_file.empty() || !o.cert_file.empty()) return false;
  for (const auto& url : o.urls) {
    if (url.rfind("nats://", 0) != 0) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<detail::SocketWatch> NatsLink::make_watch(natsConnection* nc) {
  return std::make_shared<detail::SocketWatch>(options_.events, nc);
}

// Sixteen hex digits, four random bits each, make 64 bits; a draw whose low bits are 11 adds 'b'.
// With no dot, space or wildcard in it, the name is a single subject token.
std::string random_node_name() {
  std::random_device rd;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) name.push_back(HEX[rd() & 15]);
  return name;
}

// --- subscriptions ---------------------------------------------------------------

namespace detail {
// Every live subscription with what it takes to subscribe it again.
struct SubscriptionTable {
  struct Entry {
    std::string subject;
    std::shared_ptr<SubscriptionTarget> target;
    natsSubscription* sub = nullptr;  // on the current connection; none while it is closed
  };
  std::mutex mutex;
  absl::flat_hash_map<std::uint64_t, Entry> entries;
  std::uint64_t next = 1;
};
}  // namespace detail

NatsSubscription::~NatsSubscription() {
  natsSubscription* sub = nullptr;
  {
    std::lock_guard lock(table_->mutex);
    auto node = table_->entries.extract(id_);
    if (!node.empty()) sub = node.mapped().sub;
  }
  if (!sub) return;
  // The client's subscription keeps its connection until it is destroyed.
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
}

// --- key-value -------------------------------------------------------------------

namespace {

// JetStream's error code for a write whose expected revision is not the key's.
constexpr std::uint64_t WRONG_LAST_SEQUENCE = 10071;

// The unsigned number after `"name":` in a small JSON object, if there is one.
std::optional<std::uint64_t> json_number(std::string_view json, std::string_view name) {
  // The quotes and the colon are part of the needle, so "seq" does not match inside "last_seq".
  // This is a text search, not a parser: it takes the first match at any depth and allows spaces
  // only after the colon.
  const std::string needle = "\"" + std::string(name) + "\":";
  const auto at = json.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = json.substr(at + needle.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // Text after the digits is fine here, as the JSON goes on: `7,"x":1` gives 7. A quoted or
  // negative value gives nothing.
  if (ec != std::errc{} || end == rest.data()) return std::nullopt;
  return v;
}

// Unlike json_number, the whole text must be the number: "42" gives 42, while "42x", an empty text
// or a missing header gives nothing.
std::optional<std::uint64_t> number_of(const std::string* text) {
  if (!text) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return v;
}

// The answer to a publish into a stream: the sequence it was stored at, or why not.
Result<std::uint64_t, KvError> publish_ack(const ReplyOutcome& outcome, KvError refused) {
  const auto* reply = std::get_if<NatsReply>(&outcome);
  // No responders, a timeout and a lost link all end up as Unavailable. After a timeout the write
  // may still have been stored, so Unavailable does not prove that nothing changed.
  if (!reply) return KvError::Unavailable;
  const std::string_view json(reinterpret_cast<const char*>(reply->data.data()), reply->data.size());
  if (json.find("\"error\"") != std::string_view::npos) {
    // Only a revision mismatch becomes `refused`, the caller's own word for it: Exists for create,
    // WrongRevision for update. Another error code, or none, is Unavailable.
    return json_number(json, "err_code") == WRONG_LAST_SEQUENCE ? refused : KvError::Unavailable;
  }
  if (auto seq = json_number(json, "seq")) return *seq;
  return KvError::Unavailable;
}

// Counts a call that got no answer; an answer of any kind is no failure.
template <class T>
Result<T, KvError> counted(Result<T, KvError> r, metrics::KvOp op) {
  if (!r && r.error() == KvError::Unavailable) metrics::count_cluster_kv_failure(op);
  return r;
}

}  // namespace

KvBucket::~KvBucket() {
  if (kv_) kvStore_Destroy(kv_);
}

// The stream's subject for the key is appended to the API subject: for bucket "b" and key "k" it
// is "$JS.API.DIRECT.GET.KV_b.$KV.b.k". Valid only while direct_get_ is not empty.
OutgoingRequest KvBucket::get_request(const std::string& key) const {
  // The latest message on the key's subject, answered by any server holding the stream.
  return OutgoingRequest{direct_get_ + key_prefix_ + key, {}, {}};
}

Result<KvEntry, KvError> KvBucket::entry_of(const ReplyOutcome& outcome) const {
  const auto* reply = std::get_if<NatsReply>(&outcome);
  if (!reply) return KvError::Unavailable;
  // A direct get that finds a message returns it without a Status header, so a Status means there
  // is no entry: 404 for no message on the subject, anything else a failure.
  if (const auto* status = reply->header("Status")) {
    return *status == "404" ? KvError::NotFound : KvError::Unavailable;
  }
  // The stream sequence of the message is the key's revision, the number update() must name.
  // Without it the entry could not be updated, so the reply is rejected.
  auto sequence = number_of(reply->header("Nats-Sequence"));
  if (!sequence) return KvError::Unavailable;
  KvEntry entry;
  entry.revision = *sequence;
  if (const auto* op = reply->header("KV-Operation")) {
    // Both operations leave a marker message with a revision of its own. The entry is returned as
    // deleted, with that revision, so that create() can write over it.
    entry.deleted = *op == "DEL" || *op == "PURGE";
  }
  if (!entry.deleted) entry.value = reply->data;
  return entry;
}

// Blocks its thread, so get() runs it on the link's pool. The client reports a deleted key as not
// found, so an entry read this way never has `deleted` set.
Result<KvEntry, KvError> KvBucket::blocking_get(const std::string& key) {
  kvEntry* e = nullptr;
  natsStatus s = kvStore_Get(&e, kv_, key.c_str());
  if (s == NATS_NOT_FOUND) return KvError::NotFound;
  if (s != NATS_OK) return KvError::Unavailable;
  KvEntry out;
  const auto* data = static_cast<const std::uint8_t*>(kvEntry_Value(e));
  const int len = kvEntry_ValueLen(e);
  if (data && len > 0) out.value.assign(data, data + len);
  out.revision = kvEntry_Revision(e);
  // The entry owns the bytes behind `data`, hence the copy into `out` before this call.
  kvEntry_Destroy(e);
  return out;
}

asio::awaitable<Result<KvEntry, KvError>> KvBucket::get(const std::string& key) {
  if (direct_get_.empty()) {
    // A stream made without direct get: the client's own (blocking) read, off the worker.
    const auto job = [this, key] { return blocking_get(key); };
    co_return counted(co_await link_->offload(job), metrics::KvOp::get);
  }
  const OutgoingRequest request = get_request(key);
  auto outcome = co_await link_->request_message(request, link_->kv_wait());
  co_return counted(entry_of(outcome), metrics::KvOp::get);
}

asio::awaitable<std::vector<Result<KvEntry, KvError>>> KvBucket::get_all(const std::vector<std::string>& keys) {
  std::vector<Result<KvEntry, KvError>> out;
  out.reserve(keys.size());
  if (direct_get_.empty()) {
    for (const auto& key : keys) out.push_back(co_await get(key));
    co_return out;
  }
  std::vector<OutgoingRequest> requests;
  requests.reserve(keys.size());
  for (const auto& key : keys) requests.push_back(get_request(key));
  auto outcomes = co_await link_->request_all(requests, link_->kv_wait());
  for (const auto& outcome : outcomes) out.push_back(counted(entry_of(outcome), metrics::KvOp::get));
  co_return out;
}

asio::awaitable<Result<std::uint64_t, KvError>> KvBucket::write(const std::string& key, const Bytes& value,
                                                                const Headers& headers, KvError refused,
                                                                metrics::KvOp op) {
  const OutgoingRequest request{key_prefix_ + key, value, headers};
  auto outcome = co_await link_->request_message(request, link_->kv_wait());
  co_return counted(publish_ack(outcome, refused), op);
}

asio::awaitable<Result<std::uint64_t, KvError>> KvBucket::create(const std::string& key, const Bytes& value) {
  const Headers expect_nothing{{"Nats-Expected-Last-Subject-Sequence", "0"}};
  auto written = co_await write(key, value, expect_nothing, KvError::Exists, metrics::KvOp::create);
  if (written || written.error() != KvError::Exists) co_return written;
  // A deleted key keeps its marker: it may be taken at the marker's revision.
  auto current = co_await get(key);
  if (!current) co_return current.error() == KvError::NotFound ? KvError::Exists : current.error();
  if (!current->deleted) co_return KvError::Exists;
  auto taken = co_await update(key, value, current->revision);
  if (!taken && taken.error() == KvError::WrongRevision) co_return KvError::Exists;
  co_return taken;
}

asio::awaitable<Result<std::uint64_t, KvError>> KvBucket::update(const std::string& key, const Bytes& value,
                                                                std::uint64_t last_revision) {
  const Headers expect{{"Nats-Expected-Last-Subject-Sequence", std::to_string(last_revision)}};
  co_return co_await write(key, value, expect, KvError::WrongRevision, metrics::KvOp::update);
}

asio::awaitable<Result<std::uint64_t, KvError>> KvBucket::remove(const std::string& key) {
  const Bytes nothing;
  const Headers deletion{{"KV-Operation", "DEL"}};
  co_return co_await write(key, nothing, deletion, KvError::Unavailable, metrics::KvOp::remove);
}

// --- the link --------------------------------------------------------------------

NatsLink::NatsLink(Options options)
    : options_(std::move(options)),
      subscriptions_(std::make_shared<detail::SubscriptionTable>()),
      gate_(std::make_shared<detail::CallbackGate>()),
      pool_(static_cast<std::size_t>(options_.kv_threads)) {}

Result<std::unique_ptr<NatsLink>, std::string> NatsLink::open(Options options) {
  auto link = create(std::move(options));
  if (!link) return link.error();
  auto connected = (*link)->connect();
  if (!connected) return connected.error();
  return link;
}

Result<std::unique_ptr<NatsLink>, std::string> NatsLink::create(Options options) {
  if (options.urls.empty()) return std::string("no NATS URL");
  // The client spins up to 2000 times on each of its locks before it sleeps;
  // on a node whose few cores its own threads share with the workers, those
  // spins take the cores the lock holder needs. Waiting at once is cheaper.
  static const natsStatus opened = nats_Open(ZV_NATS_LOCK_SPINS);
  (void)opened;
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
  natsOptions_SetErrorHandler(opts, on_error_cb, link.get());
  if (reads_on_worker(o)) {
    s = natsOptions_SetEventLoop(opts, link.get(), on_attach, on_read_interest, on_write_interest, on_detach);
    if (s != NATS_OK) return "cannot read NATS on a worker: " + status_text(s);
  }
  for (const auto& [name, path] : {std::pair{"ZANTVELK_NATS_CREDS: cannot use ", &o.creds_file},
                                    std::pair{"ZANTVELK_NATS_CA: cannot load ", &o.ca_file},
                                    std::pair{"ZANTVELK_NATS_CERT: cannot load ", &o.cert_file},
                                    std::pair{"ZANTVELK_NATS_KEY: cannot load ", &o.key_file}}) {
    if (path->empty()) continue;
    if (auto why = unreadable(*path)) return name + *path + ": " + *why;
  }
  if (!o.creds_file.empty()) {
    s = natsOptions_SetUserCredentialsFromFiles(opts, o.creds_file.c_str(), nullptr);
    if (s != NATS_OK) return "ZANTVELK_NATS_CREDS: cannot use " + o.creds_file + ": " + status_text(s);
  }
  if (!o.ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, o.ca_file.c_str());
    if (s != NATS_OK) return "ZANTVELK_NATS_CA: cannot load " + o.ca_file + ": " + status_text(s);
  }
  if (!o.cert_file.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, o.cert_file.c_str(), o.key_file.c_str());
    if (s != NATS_OK) {
      return "ZANTVELK_NATS_CERT: cannot load " + o.cert_file + " with " + o.key_file + ": " + status_text(s);
    }
  }
  return link;
}

Result<void, std::string> NatsLink::connect() {
  // One attempt in the foreground first: a server that refuses the node
  // (credentials, TLS) ends start-up with the reason. Servers that are not up
  // yet are tried again in the background, for ever.
  natsOptions_SetRetryOnFailedConnect(opts_, false, nullptr, nullptr);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts_);
  natsOptions_SetRetryOnFailedConnect(opts_, true, on_connected_cb, this);  // also for every later connection
  if (s != NATS_OK) {
    if (is_refusal(s)) {
      const bool tls = s != NATS_CONNECTION_AUTH_FAILED && s != NATS_NOT_PERMITTED;
      return std::string("ZANTVELK_CLUSTER: ") + (tls ? "TLS with NATS failed: " : "NATS refused the node: ") +
             status_text(s);
    }
    // The credentials are read at each connect: one the client cannot use
    // (no seed in it, a bad JWT) fails every try the same way.
    if (s == NATS_ERR && !options_.creds_file.empty()) {
      const char* last = nats_GetLastError(nullptr);
      if (last && std::string_view(last).find(options_.creds_file) != std::string_view::npos) {
        return "ZANTVELK_NATS_CREDS: cannot use " + options_.creds_file + ": " + status_text(s);
      }
    }
    s = natsConnection_Connect(&nc, opts_);
  }
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return "ZANTVELK_CLUSTER: cannot connect to NATS: " + status_text(s);
  reply_prefix_ = "zv.reply." + random_node_name();
  {
    std::unique_lock lock(conn_mutex_);
    nc_ = nc;
    current_.store(nc);
    if (auto attached = attach_connection(nc); !attached) return "ZANTVELK_CLUSTER: " + attached.error();
  }
  if (natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED) report_state(true);
  return {};
}

Result<void, std::string> NatsLink::attach_connection(natsConnection* nc) {
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = options_.kv_wait.count();
  natsStatus s = natsConnection_JetStream(&js_, nc, &jo);
  if (s != NATS_OK) return "cannot use JetStream: " + status_text(s);
  const std::string wildcard = reply_prefix_ + ".*";
  auto* closure = new ReplyClosure{gate_, this};
  s = natsConnection_Subscribe(&reply_sub_, nc, wildcard.c_str(), on_reply_message, closure);
  if (s != NATS_OK) {
    delete closure;
    reply_sub_ = nullptr;
    return "cannot subscribe: " + status_text(s);
  }
  hand_over_closure(reply_sub_, closure);
  return {};
}

NatsLink::~NatsLink() {
  natsConnection* nc = nullptr;
  {
    // From here no rebuild swaps the connection: this one is the last.
    std::unique_lock lock(conn_mutex_);
    closing_.store(true, std::memory_order_release);
    nc = nc_;
  }
  {
    // Replies and messages that come from now on are dropped where they arrive.
    std::lock_guard lock(gate_->mutex);
    gate_->shut = true;
  }
  // Closed first, so that blocking calls on the pool (a binding) end at once;
  // then the pool, which also runs rebuild().
  if (nc) natsConnection_Close(nc);
  pool_.join();
  {
    std::unique_lock lock(conn_mutex_);
    if (reply_sub_) natsSubscription_Destroy(reply_sub_);
    reply_sub_ = nullptr;
    if (js_) jsCtx_Destroy(js_);
    js_ = nullptr;
  }
  close_and_free(nc);
  if (opts_) natsOptions_Destroy(opts_);
  {
    // Every subscription of every connection of ours is closed now, so the
    // client completes them all; until it has, one of its threads may be in a
    // handler of ours (handing a reply over, posting a message into a worker).
    // Bounded like the closed callback's wait.
    std::unique_lock lock(gate_->mutex);
    gate_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->open == 0 && gate_->inside == 0; });
    // No handler enters a shut gate, and none is inside it.
    gate_->changed.wait(lock, [&] { return gate_->inside == 0; });
  }
  std::vector<std::shared_ptr<void>> orphans;
  {
    std::lock_guard lock(gate_->mutex);
    orphans.swap(gate_->orphans);
  }
  orphans.clear();
  std::lock_guard lock(replies_mutex_);
  replies_.clear();  // their waiters see a dropped hand-over
}

void NatsLink::close_and_free(natsConnection* nc) {
  if (!nc) return;
  natsConnection_Close(nc);
  {
    // Bounded: a client that never delivers it must not hang the exit.
    std::unique_lock lock(closed_mutex_);
    closed_cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return std::find(closed_.begin(), closed_.end(), nc) != closed_.end(); });
    std::erase(closed_, nc);
  }
  natsConnection_Destroy(nc);
}

void NatsLink::report_closed(natsConnection* nc) {
  // The client gave this connection up for good (it does after the same
  // refusal twice): a new one is made, unless the link is closing.
  if (!closing_.load(std::memory_order_acquire) && nc == current_.load() && !rebuilding_.exchange(true)) {
    asio::post(pool_, [this] { rebuild(); });
  }
  // The last thing done here: the link may be freed once this is seen.
  std::lock_guard lock(closed_mutex_);
  closed_.push_back(nc);
  closed_cv_.notify_all();
}

void NatsLink::report_error(natsConnection* nc, int status) {
  if (closing_.load(std::memory_order_acquire)) return;
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  std::string reason = natsStatus_GetText(static_cast<natsStatus>(status));
  if (text && *text && reason != text) reason += std::string(": ") + text;
  std::lock_guard lock(error_mutex_);
  if (reason == last_error_) return;  // once per change
  last_error_ = reason;
  log::event(log::Level::warn, "cluster_nats_error", {{"name", options_.name}, {"reason", reason}});
}

void NatsLink::rebuild() {
  auto wait = std::max<std::chrono::milliseconds>(options_.reconnect_wait, 1000ms);
  std::string last_failure;
  for (;;) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until && !closing_.load(std::memory_order_acquire)) {
      std::this_thread::sleep_for(20ms);
    }
    if (closing_.load(std::memory_order_acquire)) return;
    wait = std::min<std::chrono::milliseconds>(wait * 2, 30s);
    natsConnection* fresh = nullptr;
    natsStatus s = natsConnection_Connect(&fresh, opts_);
    if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
      const auto reason = status_text(s);
      if (reason != last_failure) {
        last_failure = reason;
        log::event(log::Level::warn, "cluster_nats_refused", {{"name", options_.name}, {"reason", reason}});
      }
      continue;
    }
    natsConnection* old = nullptr;
    {
      std::unique_lock lock(conn_mutex_);
      if (closing_.load(std::memory_order_acquire)) {
        lock.unlock();
        close_and_free(fresh);
        return;
      }
      old = nc_;
      if (reply_sub_) natsSubscription_Destroy(reply_sub_);
      reply_sub_ = nullptr;
      if (js_) jsCtx_Destroy(js_);
      js_ = nullptr;
      nc_ = fresh;
      if (auto attached = attach_connection(fresh); !attached) {
        log::event(log::Level::warn, "cluster_nats_refused", {{"name", options_.name}, {"reason", attached.error()}});
      }
      std::lock_guard table(subscriptions_->mutex);
      for (auto& [id, entry] : subscriptions_->entries) {
        if (entry.sub) natsSubscription_Destroy(entry.sub);
        subscribe_on(fresh, entry.subject, gate_, entry.target, &entry.sub);
      }
      rebuilding_.store(false);
      current_.store(fresh);
    }
    close_and_free(old);  // closed already: its closed callback has run
    // Given up again before it counted as current: its closed callback was
    // ignored, so go on here.
    if (natsConnection_IsClosed(fresh)) {
      if (rebuilding_.exchange(true)) return;
      continue;
    }
    log::event(log::Level::info, "cluster_nats_reconnected", {{"name", options_.name}});
    if (natsConnection_Status(fresh) == NATS_CONN_STATUS_CONNECTED) report_state(true);
    return;
  }
}

// Called on client threads. The user's callback is copied and posted to `events`, so it does not
// run here and needs no link to be alive when it does.
void NatsLink::report_state(bool up) {
  if (closing_.load(std::memory_order_acquire)) return;
  if (!options_.on_state || !options_.events) return;
  asio::post(options_.events, [cb = options_.on_state, up] { cb(up); });
}

bool NatsLink::connected() const {
  std::shared_lock lock(conn_mutex_);
  return nc_ && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsLink::publish(std::string_view subject, std::span<const std::uint8_t> data, std::string_view reply) {
  const std::string subj(subject);
  std::shared_lock lock(conn_mutex_);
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
  auto target = std::make_shared<SubscriptionTarget>(SubscriptionTarget{std::move(executor), std::move(handler)});
  std::shared_lock conn(conn_mutex_);
  std::lock_guard lock(subscriptions_->mutex);
  natsSubscription* sub = nullptr;
  natsStatus s = subscribe_on(nc_, subject, gate_, target, &sub);
  // On a connection the client gave up, it is subscribed on the next one.
  if (s != NATS_OK && s != NATS_CONNECTION_CLOSED) return "cannot subscribe to " + subject + ": " + status_text(s);
  const std::uint64_t id = subscriptions_->next++;
  subscriptions_->entries.emplace(id, detail::SubscriptionTable::Entry{subject, std::move(target), sub});
  return std::unique_ptr<NatsSubscription>(new NatsSubscription(subscriptions_, id));
}

bool NatsLink::publish_with_headers(const std::string& subject, const std::string& reply,
                                    std::span<const std::uint8_t> data, const Headers& headers) {
  if (headers.empty()) return publish(subject, data, reply);
  natsMsg* msg = nullptr;
  natsStatus s = natsMsg_Create(&msg, subject.c_str(), reply.empty() ? nullptr : reply.c_str(),
                                reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()));
  for (const auto& [key, value] : headers) {
    if (s == NATS_OK) s = natsMsgHeader_Set(msg, key.c_str(), value.c_str());
  }
  if (s == NATS_OK) {
    std::shared_lock lock(conn_mutex_);
    s = natsConnection_PublishMsg(nc_, msg);
  }
  natsMsg_Destroy(msg);
  return s == NATS_OK;
}

void NatsLink::deliver_reply(std::uint64_t id, ReplyOutcome outcome) {
  std::optional<HandOverSender<ReplyOutcome>> waiter;
  {
    std::lock_guard lock(replies_mutex_);
    // Taking the waiter out of the map under the lock lets exactly one of deliver_reply and
    // forget_request have it. A second reply to the same request finds nothing.
    auto node = replies_.extract(id);
    if (node.empty()) return;  // late: its requester stopped waiting
    waiter.emplace(std::move(node.mapped()));
  }
  // Sent after the unlock, so that waking the waiter does not happen with replies_mutex_ held.
  waiter->send(std::move(outcome));
}

void NatsLink::forget_request(std::uint64_t id) {
  std::optional<HandOverSender<ReplyOutcome>> gone;  // dropped after the unlock
  // Declared after `gone` on purpose: locals are destroyed in reverse order, so the mutex is
  // released before the sender goes.
  std::lock_guard lock(replies_mutex_);
  auto node = replies_.extract(id);
  if (!node.empty()) gone.emplace(std::move(node.mapped()));
}

std::optional<NatsLink::Pending> NatsLink::begin_request(const OutgoingRequest& request,
                                                         const asio::any_io_executor& executor) {
  // The counter only has to give distinct numbers, so relaxed order is enough; the map's mutex
  // does the synchronizing.
  Pending pending{next_request_.fetch_add(1, std::memory_order_relaxed),
                  std::make_unique<HandOverReceiver<ReplyOutcome>>(executor)};
  {
    // The waiter is in the map before the publish because the reply can reach a client thread
    // before the publish call has returned, and would be dropped as late.
    std::lock_guard lock(replies_mutex_);
    replies_.emplace(pending.id, pending.reply->make_sender());
  }
  const std::string reply_subject = reply_prefix_ + "." + std::to_string(pending.id);
  if (!publish_with_headers(request.subject, reply_subject, request.data, request.headers)) {
    forget_request(pending.id);
    return std::nullopt;
  }
  return pending;
}

asio::awaitable<ReplyOutcome> NatsLink::finish_request(Pending& pending, RuntimeClock::time_point deadline) {
  auto outcome = co_await pending.reply->receive(deadline);
  if (auto* r = std::get_if<ReplyOutcome>(&outcome)) co_return std::move(*r);
  forget_request(pending.id);
  if (std::holds_alternative<HandOverDropped>(outcome)) co_return NotConnected{};
  co_return RequestTimedOut{};
}

asio::awaitable<ReplyOutcome> NatsLink::request_message(const OutgoingRequest& request,
                                                        std::chrono::milliseconds timeout) {
  if (!connected()) co_return NotConnected{};
  auto executor = co_await asio::this_coro::executor;
  auto pending = begin_request(request, executor);
  if (!pending) co_return NotConnected{};
  co_return co_await finish_request(*pending, RuntimeClock::now() + timeout);
}

asio::awaitable<std::vector<ReplyOutcome>> NatsLink::request_all(const std::vector<OutgoingRequest>& requests,
                                                                 std::chrono::milliseconds timeout) {
  std::vector<ReplyOutcome> out;
  out.reserve(requests.size());
  if (!connected()) {
    out.assign(requests.size(), NotConnected{});
    co_return out;
  }
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = RuntimeClock::now() + timeout;
  std::vector<std::optional<Pending>> pending;
  pending.reserve(requests.size());
  for (const auto& r : requests) pending.push_back(begin_request(r, executor));
  for (auto& p : pending) {
    if (!p) {
      out.emplace_back(NotConnected{});
      continue;
    }
    out.push_back(co_await finish_request(*p, deadline));
  }
  co_return out;
}

// request_message without the headers: the reply is cut down to its bytes, and the other outcomes
// pass through unchanged.
asio::awaitable<RequestOutcome> NatsLink::request(const std::string& subject, const Bytes& data,
                                                  std::chrono::milliseconds timeout) {
  const OutgoingRequest message{subject, data, {}};
  auto outcome = co_await request_message(message, timeout);
  if (auto* reply = std::get_if<NatsReply>(&outcome)) co_return std::move(reply->data);
  if (std::holds_alternative<NoResponders>(outcome)) co_return NoResponders{};
  if (std::holds_alternative<RequestTimedOut>(outcome)) co_return RequestTimedOut{};
  co_return NotConnected{};
}

int NatsLink::known_servers() {
  char** servers = nullptr;
  int count = 0;
  std::shared_lock lock(conn_mutex_);
  if (natsConnection_GetServers(nc_, &servers, &count) != NATS_OK) return 0;
  for (int i = 0; i < count; ++i) std::free(servers[i]);
  std::free(static_cast<void*>(servers));
  return count;
}

Result<std::unique_ptr<KvBucket>, std::string> NatsLink::bucket(const std::string& name, bool memory_storage,
                                                                std::chrono::milliseconds max_age) {
  BucketSettings settings{name, memory_storage, max_age, 1};
  auto bound = bind_bucket(settings);
  if (!bound) return bound.error();
  return std::move(bound->bucket);
}

Result<NatsLink::BoundBucket, std::string> NatsLink::bind_bucket(const BucketSettings& settings) {
  const std::string& name = settings.name;
  BoundBucket out;
  // Wanted before the lock below (it takes it too).
  out.wanted_replicas = settings.replicas ? *settings.replicas : (known_servers() >= 3 ? 3 : 1);
  std::shared_lock lock(conn_mutex_);
  std::unique_ptr<KvBucket> b(new KvBucket());
  // (A registry on one server is lost with it: with three or more, every
  // entry is kept on three of them.)
  kvConfig cfg;
  kvConfig_Init(&cfg);
  cfg.Bucket = name.c_str();
  cfg.History = 1;
  cfg.TTL = std::chrono::duration_cast<std::chrono::nanoseconds>(settings.max_age).count();  // in nanoseconds
  cfg.StorageType = settings.memory_storage ? js_MemoryStorage : js_FileStorage;
  cfg.Replicas = out.wanted_replicas;
  natsStatus s = js_CreateKeyValue(&b->kv_, js_, &cfg);
  std::string made_error;
  if (s != NATS_OK) {
    made_error = status_text(s);
    // Made by another node, possibly with other settings: use it as it is.
    s = js_KeyValue(&b->kv_, js_, name.c_str());
  }
  if (s != NATS_OK && !settings.replicas && cfg.Replicas > 1 && made_error.find("insufficient resources") != std::string::npos) {
    // Fewer servers run JetStream now than the deployment counts: one replica
    // for now, and more at a later binding (below) once they are back.
    cfg.Replicas = 1;
    s = js_CreateKeyValue(&b->kv_, js_, &cfg);
    if (s == NATS_OK) out.warning = "made with 1 replica instead of " + std::to_string(out.wanted_replicas) + ": " + made_error;
  }
  if (s != NATS_OK) {
    return "cannot open key-value bucket " + name + ": " + (made_error.empty() ? status_text(s) : made_error);
  }
  b->link_ = this;
  const std::string stream = "KV_" + name;
  b->key_prefix_ = "$KV." + name + ".";
  // Reads go straight to the stream when it allows that (every bucket made by
  // a current client does); otherwise through the client's own read.
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  if (js_GetStreamInfo(&info, js_, stream.c_str(), nullptr, &jerr) == NATS_OK && info) {
    auto* config = info->Config;
    if (config && config->AllowDirect) b->direct_get_ = "$JS.API.DIRECT.GET." + stream + ".";
    if (config) out.replicas = static_cast<int>(config->Replicas);
    // A bucket made with another age limit (by an older node) takes ours, so
    // that its entries expire as this node expects; one with fewer replicas
    // than wanted gets them.
    const bool age_differs = config && config->MaxAge != cfg.TTL;
    const bool too_few = config && config->Replicas < out.wanted_replicas;
    if (age_differs || too_few) {
      config->MaxAge = cfg.TTL;
      if (cfg.TTL > 0 && config->Duplicates > cfg.TTL) config->Duplicates = cfg.TTL;
      if (too_few) config->Replicas = out.wanted_replicas;
      jsStreamInfo* updated = nullptr;
      s = js_UpdateStream(&updated, js_, config, nullptr, &jerr);
      if (s == NATS_OK) {
        if (too_few) out.replicas = out.wanted_replicas;
        jsStreamInfo_Destroy(updated);
      } else if (too_few) {
        out.warning = "has " + std::to_string(out.replicas) + " replicas, " + std::to_string(out.wanted_replicas) +
                      " wanted: " + status_text(s);
      }
    }
    jsStreamInfo_Destroy(info);
  }
  out.bucket = std::move(b);
  return out;
}

}  // namespace zantvelk::cluster
