/*
 * Drives load against a server and prints what it measured: registrations, presence queries,
 * brokerings, relayed and direct byte transfer, bare connects with an echo, and relayed datagrams.
 * A run_ function builds a pool of event loops, spawns coroutines on them and blocks the calling
 * thread on Countdowns, with a time limit as the way out when something hangs. Caller and
 * coroutines share a run object held by shared_ptr, whose atomics and per-index slots carry the
 * results, and the figures are read after the wait. Where a scenario needs registered far ends,
 * they are set up before the load starts and stopped before the pool, because they notice the stop
 * only while their loops run.
 */
#include "tools/bench_scenarios.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "proto/datagram.hpp"
#include "server/net/framing.hpp"
#include "tools/bench_load.hpp"
#include "tools/velk_exchange.hpp"
#include "tools/velk_identity.hpp"
#include "tools/velk_pipe.hpp"
#include "tools/velk_requests.hpp"
#include "server/roads/registration_proof.hpp"

namespace zantvelk::bench {

namespace {

using namespace std::chrono_literals;
using asio::as_tuple;
using asio::use_awaitable;
using udp = asio::ip::udp;
using velk::ExitCode;
using velk::Failure;
using velk::VelkIdentity;

// Bounds a single step, such as connecting or waiting for one answer, not a whole operation:
// one_brokering passes it on afresh for its connect and for its first answer.
constexpr std::chrono::milliseconds ANSWER_LIMIT = 10s;
// Also the size of the buffer in drain. That buffer lives across a co_await and so in the
// coroutine frame, which makes a drain in progress cost at least 64 KiB.
constexpr std::size_t SEND_CHUNK = 64 * 1024;

// Every connection of the process gets the next index, so source addresses rotate
// evenly whichever scenario opens them.
std::atomic<std::size_t> g_connection_index{0};
std::size_t next_connection_index() { return g_connection_index.fetch_add(1); }

// The floor of one nanosecond keeps callers that divide by the result from dividing by zero, and
// it also replaces a negative span when b lies before a.
double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::max(1e-9, std::chrono::duration<double>(b - a).count());
}

// 32 bits of microseconds wrap after about 71 minutes, so this suits the latency of one operation
// and not the length of a run.
std::uint32_t micros_since(Clock::time_point t0) {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
}

// Counts failures and keeps the first one's text for the report.
class ErrorTally {
 public:
  void add(const std::string& text) {
    // fetch_add returns the old value, so exactly one caller sees 0 and stores its text. Later
    // failures touch just the atomic and never take the lock.
    if (count_.fetch_add(1) == 0) {
      std::lock_guard lock(mutex_);
      first_ = text;
    }
  }
  std::size_t count() const { return count_.load(); }
  void report(const std::string& scenario) {
    print_figure({scenario + ".errors", static_cast<double>(count()), "count"});
    std::lock_guard lock(mutex_);
    if (!first_.empty()) std::fprintf(stderr, "%s: first error: %s\n", scenario.c_str(), first_.c_str());
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex mutex_;
  std::string first_;
};

// An identity that cannot be generated is skipped, so the result may hold fewer than n.
// run_register takes its counts from the size of the result, while start_targets ends up with too
// few started targets and reports failure.
std::vector<VelkIdentity> make_identities(std::size_t n) {
  std::vector<VelkIdentity> ids;
  ids.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto id = VelkIdentity::generate();
    if (id) ids.push_back(std::move(*id));
  }
  return ids;
}

// GCC 12 may destroy a temporary inside a co_await expression twice, so every
// message sent here is a named Packet first.
asio::awaitable<Result<ClientStream, Failure>> register_velk(tcp::endpoint server, const Packet& reg) {
  // Connecting, sending and the wait for the ack each hand their own failure up unchanged. The
  // stream is given to the caller only after the ack, so whoever holds one has a registered Velk.
  auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  if (auto sent = co_await velk::send(*stream, reg); !sent) co_return sent.error();
  auto ack = co_await velk::expect_answer<msg::RegisterAck>(*stream, reader, ANSWER_LIMIT);
  if (!ack) co_return ack.error();
  co_return std::move(*stream);
}

// Waits until `flag` is set or `deadline` passes; polls, since the flag is set
// from another thread once for the whole run.
asio::awaitable<bool> wait_flag(const std::atomic<bool>& flag, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The flag is tested before the deadline, so a flag that is already set gives true even when the
  // time is up. The acquire load pairs with the release store in run_transfer, and the 1 ms poll
  // lets waiting senders start about a millisecond apart at worst.
  while (!flag.load(std::memory_order_acquire)) {
    if (Clock::now() >= deadline) co_return false;
    timer.expires_after(1ms);
    co_await timer.async_wait(as_tuple(use_awaitable));
  }
  co_return true;
}

// Reads until end of stream; the count of bytes, or the error.
template <class Stream>
asio::awaitable<Result<std::uint64_t, error_code>> drain(Stream& stream) {
  std::array<std::uint8_t, SEND_CHUNK> buffer;
  std::uint64_t total = 0;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
    // Added before the error is looked at, so bytes delivered along with an end of stream still
    // count. End of stream is the normal way out here; any other error discards the total and is
    // returned instead.
    total += n;
    if (ec == asio::error::eof) co_return total;
    if (ec) co_return ec;
  }
}

const std::vector<std::uint8_t>& payload_chunk() {
  // The static is filled once, even when several loops call this at the same moment, and is only
  // read afterwards, so all senders can share it without a lock. The pattern is taken modulo 256:
  // bytes 0, 1 and 2 are 7, 138 and 13 (269 - 256).
  static const std::vector<std::uint8_t> chunk = [] {
    std::vector<std::uint8_t> c(SEND_CHUNK);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return c;
  }();
  return chunk;
}

// ---------------------------------------------------------------- register

struct RegisterRun {
  tcp::endpoint server;
  std::vector<Packet> registers;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> registered{0};
  ErrorTally errors;
  Countdown registrars;
  // One count per Velk, whereas registrars has one per worker. An index drawn from next must
  // release exactly one count here: through hold_velk when it registered, or in registrar when it
  // failed or came too late.
  Countdown holders;
  // An Asio timer must not be used from several threads at once, so the Velks held on one loop
  // wait on that loop's timer and a single cancel wakes them all.
  std::vector<std::unique_ptr<asio::steady_timer>> release;  // one per loop
  Clock::time_point deadline;
  RegisterRun(std::size_t workers, std::size_t velks) : registrars(workers), holders(velks) {}
};

// The timer is passed by reference but belongs to the run, which the run parameter keeps alive for
// as long as this coroutine is suspended.
asio::awaitable<void> hold_velk(std::shared_ptr<RegisterRun> run, ClientStream stream, asio::steady_timer& release) {
  // Idle: the server's 120 s window is longer than any hold this tool allows.
  co_await release.async_wait(as_tuple(use_awaitable));
  stream.close();
  run->holders.done();
}

asio::awaitable<void> registrar(std::shared_ptr<RegisterRun> run, std::size_t loop_index) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::size_t i = run->next.fetch_add(1);
    // Workers keep drawing indexes until one lies past the end, so next finishes above the size of
    // registers; it is a ticket counter and not a count of work done.
    if (i >= run->registers.size()) break;
    // After the deadline the remaining Velks are still drawn and checked off without an attempt.
    // Leaving the loop instead would strand their counts in holders and make run_register wait out
    // its limit at the end.
    if (Clock::now() >= run->deadline) {
      run->holders.done();
      continue;
    }
    auto stream = co_await register_velk(run->server, run->registers[i]);
    if (!stream) {
      run->errors.add(stream.error().text);
      run->holders.done();
      continue;
    }
    run->registered.fetch_add(1);
    // The hold runs as a coroutine of its own, so this worker goes straight on to the next Velk.
    // It is spawned on the worker's executor, which has to be the loop that release[loop_index]
    // was made for.
    asio::co_spawn(ex, hold_velk(run, std::move(*stream), *run->release[loop_index]), asio::detached);
  }
  run->registrars.done();
}

// ---------------------------------------------------------------- targets

// Registered Velks that answer brokering at once and join every relay they are
// invited to, reading the relayed bytes until end of stream.
struct TargetRun {
  tcp::endpoint server;
  std::string relay_key;
  std::vector<VelkId> ids;
  std::atomic<bool> stop{false};
  // Grows by a relay's whole total when its drain has ended cleanly. A relay that breaks off adds
  // nothing here and leaves an entry in errors.
  std::atomic<std::uint64_t> sunk_bytes{0};
  ErrorTally errors;
  // One count per target, released by serve_target when it ends or by start_target when the
  // registration failed; stop_targets waits on it.
  Countdown running;
  explicit TargetRun(std::size_t n) : running(n) {}
};

// Runs on a connection separate from the one the target registered with. The token from the invite
// and the relay key are what it presents to the server; after RelayReady the stream carries plain
// relayed bytes and no more packets are parsed.
asio::awaitable<void> join_and_drain(std::shared_ptr<TargetRun> t, SessionToken token) {
  auto stream = co_await connect_server(t->server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    t->errors.add("relay join: " + stream.error().text);
    co_return;
  }
  FrameReader reader;
  const Packet join{msg::RelayJoin{token, t->relay_key}};
  if (auto sent = co_await velk::send(*stream, join); !sent) {
    t->errors.add("relay join: " + sent.error().text);
    co_return;
  }
  auto ready = co_await velk::expect_answer<msg::RelayReady>(*stream, reader, ANSWER_LIMIT);
  if (!ready) {
    t->errors.add("relay join: " + ready.error().text);
    co_return;
  }
  auto got = co_await drain(*stream);
  if (!got) {
    t->errors.add("relay drain: " + got.error().message());
  } else {
    // The total must be added before the close below. The requester ends its transfer when it sees
    // that close, and run_transfer then reads sunk_bytes; the other way round, this relay's bytes
    // could be missing from the comparison.
    t->sunk_bytes.fetch_add(*got);
  }
  stream->close();  // the requester sees end of stream through the server
}

asio::awaitable<void> serve_target(std::shared_ptr<TargetRun> t, ClientStream stream) {
  auto ex = co_await asio::this_coro::executor;
  FrameReader reader;
  auto next_keepalive = Clock::now() + 30s;
  while (!t->stop.load()) {
    // The short limit is what makes the loop look at stop and at the keepalive time on a quiet
    // connection: a stop is noticed after at most about 200 ms when no packet arrives.
    auto outcome = co_await read_packet(stream, reader, 200ms);
    // Checked before the outcome is examined, so a keepalive goes out whether the read brought a
    // packet or timed out. At one every 30 s, several fit into the 120 s idle window that
    // hold_velk mentions.
    if (Clock::now() >= next_keepalive) {
      next_keepalive = Clock::now() + 30s;
      const Packet keepalive{msg::KeepAlive{}};
      if (!co_await velk::send(stream, keepalive)) break;
    }
    if (std::holds_alternative<TimedOut>(outcome)) continue;
    if (std::holds_alternative<PacketError>(outcome)) {
      t->errors.add("target connection lost");
      break;
    }
    auto& packet = std::get<Packet>(outcome);
    if (auto* in = std::get_if<msg::IncomingConnection>(&packet)) {
      // The text only has to be non-empty: one_brokering tells from an empty candidate_a that the
      // target did not answer.
      const Packet report{msg::CandidateReport{in->token, "bench-target", ""}};
      if (!co_await velk::send(stream, report)) break;
    } else if (auto* invite = std::get_if<msg::RelayInvite>(&packet)) {
      // Spawned apart so that this loop goes on reading packets while the relay runs; one target
      // can thus serve several relays at once and still answer brokerings.
      asio::co_spawn(ex, join_and_drain(t, invite->token), asio::detached);
    }
  }
  stream.close();
  t->running.done();
}

// Registers `n` targets and starts serving them; false when any failed.
struct TargetStarter {
  std::shared_ptr<TargetRun> run;
  std::atomic<std::size_t> started{0};
  // Counts registrations that are decided, good or bad, while TargetRun::running counts targets
  // that are still being served. start_targets waits on the first, stop_targets on the second.
  Countdown pending;
  explicit TargetStarter(std::size_t n) : pending(n) {}
};

// The packet is taken by value, so it lives in the coroutine frame and outlasts the temporary that
// start_targets passes in.
asio::awaitable<void> start_target(std::shared_ptr<TargetStarter> st, Packet reg) {
  auto ex = co_await asio::this_coro::executor;
  auto stream = co_await register_velk(st->run->server, reg);
  if (!stream) {
    st->run->errors.add("target registration: " + stream.error().text);
    // This target never reaches serve_target, which would otherwise release its count, so it is
    // released here.
    st->run->running.done();
  } else {
    st->started.fetch_add(1);
    asio::co_spawn(ex, serve_target(st->run, std::move(*stream)), asio::detached);
  }
  // Comes after started was raised, so once start_targets has seen pending reach zero, the number
  // it compares with n is final.
  st->pending.done();
}

std::shared_ptr<TargetRun> start_targets(LoopPool& pool, const BenchSettings& s, std::size_t n,
                                         Clock::time_point deadline) {
  auto run = std::make_shared<TargetRun>(n);
  run->server = s.server;
  run->relay_key = s.relay_key;
  auto st = std::make_shared<TargetStarter>(n);
  st->run = run;
  auto identities = make_identities(n);
  auto now = wall_clock_seconds();
  for (std::size_t i = 0; i < identities.size(); ++i) {
    // Ids are stored in spawn order and before the outcome is known. The list is used only when
    // all n registrations succeeded, so each entry then stands for a registered target.
    run->ids.push_back(identities[i].velk_id());
    asio::co_spawn(pool.loop(i), start_target(st, Packet{identities[i].make_register(s.relay_key, now)}),
                   asio::detached);
  }
  st->pending.wait_until(deadline);
  // All or nothing: 7 of 8 registered, or one still undecided at the deadline, gives a null
  // pointer, and the callers give up the scenario.
  return st->started.load() == n ? run : nullptr;
}

// Needs the pool still running, since the targets see the flag from their own loops. Five seconds
// is ample for the 200 ms read limit in serve_target, and bounds the wait if a target is stuck in
// a send.
void stop_targets(const std::shared_ptr<TargetRun>& t) {
  t->stop.store(true);
  t->running.wait_until(Clock::now() + 5s);
}

// ---------------------------------------------------------------- one-shot operations

struct OpRun {
  tcp::endpoint server;
  std::string relay_key;
  std::size_t total = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  // Raised by the operation itself, while done is raised by op_worker; an operation can therefore
  // succeed without counting as answered.
  std::atomic<std::size_t> answered{0};
  std::vector<std::uint32_t> micros;  // slot i written only by the worker that took i
  std::vector<std::uint8_t> ok;       // likewise (not vector<bool>: its bits share words)
  ErrorTally errors;
  Countdown workers;
  Clock::time_point deadline;
  // What the ids are for depends on the operation: one_query asks about the whole list,
  // one_brokering picks one entry, and one_echo ignores them.
  std::vector<VelkId> ids;
  OpRun(std::size_t n, std::size_t w) : total(n), micros(n), ok(n), workers(w) {}

  // Meant to be called after the workers have been waited for, because the slots are plain values
  // without a lock. Operations that failed or never started leave ok at 0 and are passed over, so
  // their zero times do not pull the percentiles down.
  LatencyStats latencies() const {
    LatencyStats st;
    for (std::size_t i = 0; i < total; ++i) {
      if (ok[i]) st.micros.push_back(micros[i]);
    }
    return st;
  }
};

using Operation = asio::awaitable<Result<void, Failure>> (*)(OpRun&, std::size_t);

// Each query opens its own connection, so the latency that op_worker records includes the connect
// and not just the answer.
asio::awaitable<Result<void, Failure>> one_query(OpRun& run, std::size_t) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  auto online = co_await velk::query_presence(*stream, reader, run.ids, run.relay_key, ANSWER_LIMIT);
  if (!online) co_return online.error();
  if (!online->empty()) run.answered.fetch_add(1);
  co_return Result<void, Failure>{};
}

// Plays the requester: ask for the target, receive a token, report a candidate under that token,
// then wait for the peer's candidates. The order matters, as the report cannot be built before
// ConnectAccepted has brought the token.
asio::awaitable<Result<void, Failure>> one_brokering(OpRun& run, std::size_t i) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  FrameReader reader;
  // Spreads the operations evenly over the targets: with 8 ids, operations 0, 8 and 16 go to the
  // same one. The list must not be empty, or the modulo divides by zero.
  VelkId target = run.ids[i % run.ids.size()];
  const Packet request{msg::ConnectRequest{target, run.relay_key}};
  if (auto sent = co_await velk::send(*stream, request); !sent) {
    co_return sent.error();
  }
  auto accepted = co_await velk::expect_answer<msg::ConnectAccepted>(*stream, reader, ANSWER_LIMIT);
  if (!accepted) co_return accepted.error();
  const Packet report{msg::CandidateReport{accepted->token, "bench-requester", ""}};
  if (auto sent = co_await velk::send(*stream, report); !sent) {
    co_return sent.error();
  }
  // This answer depends on the target's report as well as on the server, so it gets 16 s, 6 s more
  // than the other waits.
  auto peer = co_await velk::expect_answer<msg::PeerCandidates>(*stream, reader, ANSWER_LIMIT + 6s);
  if (!peer) co_return peer.error();
  // An empty candidate is still a completed brokering and no error; it merely lowers the
  // target_answered percentage that run_operations prints.
  if (!peer->candidate_a.empty()) run.answered.fetch_add(1);  // the target's report arrived in time
  co_return Result<void, Failure>{};
}

// A worker begins its next operation when the last one has ended, so the number in flight never
// exceeds the number of workers.
asio::awaitable<void> op_worker(std::shared_ptr<OpRun> run, Operation op) {
  for (;;) {
    std::size_t i = run->next.fetch_add(1);
    // The deadline is looked at between operations and does not interrupt one, so an operation
    // begun just before it may end well after it.
    if (i >= run->total || Clock::now() >= run->deadline) break;
    auto t0 = Clock::now();
    auto r = co_await op(*run, i);
    if (!r) {
      // A failed operation has used up its index and is not tried again, so done can stay below
      // total even when time was left.
      run->errors.add(r.error().text);
      continue;
    }
    run->micros[i] = micros_since(t0);
    run->ok[i] = true;
    run->done.fetch_add(1);
  }
  run->workers.done();
}

// Runs `op` `s.count` times with `s.concurrency` in flight; prints rate and latency.
int run_operations(LoopPool& pool, const BenchSettings& s, const std::string& name, Operation op,
                   std::vector<VelkId> ids, Clock::time_point deadline) {
  // More workers than operations would find nothing to do: concurrency 64 with count 10 gives 10.
  // The lower bound of 1 keeps a worker in place for zero counts; with count 0 it leaves its loop
  // at once and releases the countdown.
  std::size_t workers = std::max<std::size_t>(1, std::min(s.concurrency, s.count));
  auto run = std::make_shared<OpRun>(s.count, workers);
  run->server = s.server;
  run->relay_key = s.relay_key;
  run->deadline = deadline;
  run->ids = std::move(ids);
  auto t0 = Clock::now();
  {
    // Lives in a block of its own so that the progress display is gone before the figures are
    // printed.
    Progress progress(name, s.count, run->done);
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(pool.loop(w), op_worker(run, op), asio::detached);
    run->workers.wait_until(deadline + ANSWER_LIMIT + 10s);
  }
  double elapsed = seconds_between(t0, Clock::now());
  auto lat = run->latencies();
  print_figure({name + ".count", static_cast<double>(run->done.load()), "ops"});
  print_figure({name + ".rate", run->done.load() / elapsed, "per_s"});
  print_figure({name + ".p50", lat.percentile_ms(50), "ms"});
  print_figure({name + ".p99", lat.percentile_ms(99), "ms"});
  if (name == "broker") {
    // The percentage is taken of completed operations, not of those asked for: 200 done with 190
    // answered gives 95. With none done it is 0 rather than a division by zero.
    double pct = run->done.load() ? 100.0 * run->answered.load() / run->done.load() : 0;
    print_figure({name + ".target_answered", pct, "pct"});
  }
  run->errors.report(name);
  // One completed operation is enough for success; failures show up in the errors figure and not
  // in the exit code.
  return run->done.load() > 0 ? 0 : 1;
}

// ---------------------------------------------------------------- byte transfer

// K senders that wait for a common start, send `bytes` each, end their sending
// side and wait for the far end to close. Shared by the relay and its baseline.
struct TransferRun {
  std::size_t bytes = 0;
  std::atomic<bool> go{false};
  std::atomic<std::size_t> ready{0};
  std::atomic<std::size_t> sent_ok{0};
  // Credited with a sender's full size once its far end has closed. A transfer that breaks off
  // adds nothing, however much of it was sent.
  std::atomic<std::uint64_t> bytes_sent{0};
  ErrorTally errors;
  // Released by relay_sender or direct_sender at their single exit, whether the transfer worked or
  // not; send_and_wait never touches it.
  Countdown senders;
  Countdown prepared;  // counts down once per sender, ready or failed
  Clock::time_point deadline;
  explicit TransferRun(std::size_t k) : senders(k), prepared(k) {}
};

// Call it once the stream is ready for payload and this sender has not yet been counted in
// prepared, since that count is released here. However it returns, the caller still has to release
// senders.
template <class Stream>
asio::awaitable<void> send_and_wait(const std::shared_ptr<TransferRun>& run, Stream& stream) {
  run->ready.fetch_add(1);
  run->prepared.done();
  if (!co_await wait_flag(run->go, run->deadline)) co_return;
  const auto& chunk = payload_chunk();
  std::size_t left = run->bytes;
  while (left > 0) {
    // The last piece may be shorter: 150000 bytes go out as 65536, 65536 and 18928. With bytes at
    // 0 the loop is skipped and only the end of stream is sent.
    std::size_t n = std::min(left, chunk.size());
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(chunk.data(), n), as_tuple(use_awaitable));
    if (ec) {
      run->errors.add("send: " + ec.message());
      co_return;
    }
    // async_write finishes with the whole piece or with an error, so written equals n here.
    left -= written;
  }
  error_code shut_ec;
  // Both branches end the sending direction alone. The receiving one has to stay open, because the
  // drain below waits on it for the far end's close.
  if constexpr (std::is_same_v<Stream, ClientStream>) {
    std::tie(shut_ec) = co_await stream.async_shutdown_send(as_tuple(use_awaitable));
  } else {
    stream.shutdown(tcp::socket::shutdown_send, shut_ec);
    if (shut_ec == asio::error::not_connected) shut_ec = {};  // the peer is gone already: nothing to tell
  }
  if (auto ec = shut_ec) {
    run->errors.add("shutdown: " + ec.message());
    co_return;
  }
  // The far end closes once it has read everything; only then is the transfer done.
  auto rest = co_await drain(stream);
  if (!rest) {
    run->errors.add("waiting for the far end: " + rest.error().message());
    co_return;
  }
  run->bytes_sent.fetch_add(run->bytes);
  run->sent_ok.fetch_add(1);
}

asio::awaitable<void> relay_sender(std::shared_ptr<TransferRun> run, tcp::endpoint server, std::string key,
                                   VelkId target) {
  auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    run->errors.add(stream.error().text);
    // A sender that fails before it is ready must release this count itself, otherwise the common
    // start would be held up until the deadline. The same goes for a relay that cannot be opened.
    run->prepared.done();
  } else {
    FrameReader reader;
    auto relay = co_await velk::open_relay(*stream, reader, target, key, ANSWER_LIMIT);
    if (!relay) {
      run->errors.add(relay.error().text);
      run->prepared.done();
    } else {
      co_await send_and_wait(run, *stream);
    }
  }
  run->senders.done();
}

// Connects in the same way as relay_sender but opens no relay, so the bytes go straight to the
// local sink.
asio::awaitable<void> direct_sender(std::shared_ptr<TransferRun> run, tcp::endpoint sink) {
  auto stream = co_await connect_server(sink, next_connection_index(), ANSWER_LIMIT);
  if (!stream) {
    run->errors.add(stream.error().text);
    run->prepared.done();
  } else {
    // Passing the bare socket instead of the ClientStream selects the plain TCP shutdown in
    // send_and_wait.
    co_await send_and_wait(run, stream->tcp());
  }
  run->senders.done();
}

asio::awaitable<void> drain_and_close(tcp::socket socket, std::shared_ptr<std::atomic<std::uint64_t>> sunk) {
  auto got = co_await drain(socket);
  // Added before the socket is closed, for the same reason as in join_and_drain: the sender takes
  // the close as the end of its transfer, and the total is read soon after.
  if (got) sunk->fetch_add(*got);
  error_code ignored;
  socket.close(ignored);
}

// Accepts exactly `n` connections (or until closed), draining each.
asio::awaitable<void> sink_acceptor(tcp::acceptor& acceptor, std::size_t n,
                                    std::shared_ptr<std::atomic<std::uint64_t>> sunk) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    // The acceptor is only referenced, so it has to outlive this coroutine; run_transfer stops the
    // pool before its acceptor goes out of scope on the normal path. If fewer than n senders
    // connect, the accept simply stays pending until then.
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, drain_and_close(std::move(socket), sunk), asio::detached);
  }
}

// Starts the transfer once every sender is ready and prints the figures.
int finish_transfer(const std::string& name, const std::shared_ptr<TransferRun>& run, std::size_t pairs,
                    std::uint64_t sunk, Clock::time_point setup_start, Clock::time_point go_time) {
  double elapsed = seconds_between(go_time, Clock::now());
  print_figure({name + ".pairs", static_cast<double>(run->sent_ok.load()), "pairs"});
  print_figure({name + ".setup", seconds_between(setup_start, go_time) * 1000, "ms"});
  // Decimal megabytes: 500000000 bytes in 2 s print as 250. The bytes are those of completed
  // transfers.
  print_figure({name + ".throughput", run->bytes_sent.load() / elapsed / 1e6, "MB_per_s"});
  // Recorded before the report so that a mismatch is part of the printed error count. It does not
  // affect the return value, which looks at the number of completed pairs.
  if (sunk != run->bytes_sent.load()) {
    run->errors.add("received " + std::to_string(sunk) + " bytes of " + std::to_string(run->bytes_sent.load()));
  }
  run->errors.report(name);
  // Stricter than run_operations: a single failed pair makes the scenario fail.
  return run->sent_ok.load() == pairs ? 0 : 1;
}

// Both modes run the same senders, start signal and figures and differ in the far end: registered
// targets reached through the server, or a sink on the loopback address within this process.
int run_transfer(const BenchSettings& s, const std::string& name, bool through_server) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  auto setup_start = Clock::now();
  auto run = std::make_shared<TransferRun>(s.pairs);
  run->bytes = s.bytes;
  run->deadline = deadline;

  std::shared_ptr<TargetRun> targets;
  auto sunk = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::unique_ptr<tcp::acceptor> acceptor;
  if (through_server) {
    // One target per pair, so sender i has ids[i] to itself. The registrations happen after
    // setup_start was taken and so are part of the setup figure in this mode.
    targets = start_targets(pool, s, s.pairs, deadline);
    if (!targets) {
      std::fprintf(stderr, "%s: could not register the targets\n", name.c_str());
      return 1;
    }
    for (std::size_t i = 0; i < s.pairs; ++i) {
      asio::co_spawn(pool.loop(i), relay_sender(run, s.server, s.relay_key, targets->ids[i]), asio::detached);
    }
  } else {
    // Port 0 lets the system pick a free port, which local_endpoint then reveals. Listening starts
    // before any sender is spawned, so early connects wait in the backlog even if the accept loop
    // has not run yet.
    acceptor = std::make_unique<tcp::acceptor>(pool.loop(0), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor->listen(1024);
    auto sink = acceptor->local_endpoint();
    asio::co_spawn(pool.loop(0), sink_acceptor(*acceptor, s.pairs, sunk), asio::detached);
    for (std::size_t i = 0; i < s.pairs; ++i) {
      asio::co_spawn(pool.loop(i), direct_sender(run, sink), asio::detached);
    }
  }
  // Returns when the senders are all ready or have failed, or at the deadline; the start is then
  // given to those that are ready.
  run->prepared.wait_until(deadline);
  // Taken before the flag is set, so no payload byte can be sent ahead of the measured span.
  auto go_time = Clock::now();
  run->go.store(true, std::memory_order_release);
  run->senders.wait_until(deadline + 5s);
  std::uint64_t received = through_server ? targets->sunk_bytes.load() : sunk->load();
  if (targets) stop_targets(targets);
  int code = finish_transfer(name, run, s.pairs, received, setup_start, go_time);
  if (targets) targets->errors.report(name + ".target");
  pool.stop();
  return code;
}

// ---------------------------------------------------------------- udp

struct UdpRun {
  std::size_t count = 0;
  std::size_t size = 0;
  std::size_t window = 0;
  std::atomic<std::size_t> received{0};
  std::atomic<bool> sender_done{false};
  // Together with last_receive_ns this spans the rate measurement, from just before the first send
  // to the last new datagram. The receiver's idle wait for stragglers afterwards therefore does
  // not lower the rate.
  std::atomic<std::int64_t> first_send_ns{0};
  std::atomic<std::int64_t> last_receive_ns{0};
  // Two counts, one for the sender and one for the receiver.
  Countdown finished{2};
  Clock::time_point deadline;
};

// Gives the count in the clock's own ticks without converting. run_udp_members divides by 1e9, so
// this relies on a clock that ticks in nanoseconds.
std::int64_t ns_now() { return Clock::now().time_since_epoch().count(); }

// Datagrams can be lost either way, so the join is sent up to five times with 200 ms for a reply,
// which makes about one second before it gives up.
asio::awaitable<bool> udp_join(udp::socket& socket, udp::endpoint server, const SessionToken& token) {
  std::array<std::uint8_t, DATAGRAM_HEADER_LEN> join{};
  write_datagram_header(DatagramType::UdpJoin, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(join));
  std::array<std::uint8_t, 256> reply{};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int attempt = 0; attempt < 5; ++attempt) {
    co_await socket.async_send_to(asio::buffer(join), server, as_tuple(use_awaitable));
    timer.expires_after(200ms);
    // Whichever finishes first cancels the other. order[0] is the index of that first one: 0 for
    // the receive, 1 for the timer.
    auto [order, ec, n, tec] = co_await asio::experimental::make_parallel_group(
                                   socket.async_receive(asio::buffer(reply), asio::deferred),
                                   timer.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    // A reply counts when it has exactly the header's length, the ack type at offset 4 and this
    // token from offset 5. Anything else uses up the attempt, and the join is sent again.
    if (order[0] == 0 && !ec && n == DATAGRAM_HEADER_LEN && reply[4] == static_cast<std::uint8_t>(DatagramType::UdpJoinAck) &&
        std::equal(token.begin(), token.end(), reply.begin() + 5)) {
      co_return true;
    }
  }
  co_return false;
}

asio::awaitable<void> udp_sender(std::shared_ptr<UdpRun> run, udp::socket& socket, udp::endpoint server,
                                 SessionToken token) {
  // The payload has room for the 8-byte sequence number even when a smaller size is asked for:
  // size 4 still sends 8 bytes after the header.
  std::vector<std::uint8_t> datagram(DATAGRAM_HEADER_LEN + std::max<std::size_t>(run->size, 8));
  write_datagram_header(DatagramType::UdpData, token, std::span<std::uint8_t, DATAGRAM_HEADER_LEN>(datagram.data(), DATAGRAM_HEADER_LEN));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  run->first_send_ns.store(ns_now());
  auto last_progress = Clock::now();
  std::size_t last_received = 0;
  for (std::size_t seq = 0; seq < run->count && Clock::now() < run->deadline; ++seq) {
    // Keep at most `window` datagrams in flight; after 20 ms without progress the
    // missing ones count as lost and sending goes on.
    for (;;) {
      std::size_t got = run->received.load();
      if (got != last_received) {
        last_received = got;
        last_progress = Clock::now();
      }
      // With window 64 and 100 received, sequence numbers up to 163 go out and 164 waits. Lost
      // datagrams never raise received, so without the second test a full window of losses would
      // keep this loop waiting forever.
      if (seq < got + run->window || Clock::now() - last_progress > 20ms) break;
      timer.expires_after(50us);
      co_await timer.async_wait(as_tuple(use_awaitable));
    }
    std::uint64_t s = seq;
    // Only these 8 bytes change from one datagram to the next. Host byte order will do, as the
    // receiver runs in the same process, and memcpy avoids an unaligned write.
    std::memcpy(datagram.data() + DATAGRAM_HEADER_LEN, &s, sizeof s);
    co_await socket.async_send_to(asio::buffer(datagram), server, as_tuple(use_awaitable));
  }
  run->sender_done.store(true);
  run->finished.done();
}

asio::awaitable<void> udp_receiver(std::shared_ptr<UdpRun> run, udp::socket& socket) {
  // Marks the sequence numbers already counted, so a duplicate does not raise received. The packed
  // bits are fine here because a single coroutine uses them.
  std::vector<bool> seen(run->count);
  std::vector<std::uint8_t> buffer(65536);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto idle_since = Clock::now();
  while (run->received.load() < run->count && Clock::now() < run->deadline) {
    // Without this limit a receive on a silent socket would never return, and the deadline and
    // sender_done would go unchecked.
    timer.expires_after(100ms);
    auto [order, ec, n, tec] = co_await asio::experimental::make_parallel_group(
                                   socket.async_receive(asio::buffer(buffer), asio::deferred),
                                   timer.async_wait(asio::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), use_awaitable);
    if (order[0] == 1 || ec) {
      // Stragglers get half a second after the last send.
      if (run->sender_done.load() && Clock::now() - idle_since > 500ms) break;
      continue;
    }
    // Any arrival restarts the 500 ms, even a duplicate or a datagram too short to count.
    idle_since = Clock::now();
    if (n < sizeof(std::uint64_t)) continue;
    std::uint64_t seq = 0;
    // Read from the very start of the buffer, although udp_sender writes it behind the header: the
    // code expects datagrams to be delivered with the payload alone.
    std::memcpy(&seq, buffer.data(), sizeof seq);
    // The range test comes first because the number is taken from the network and indexes seen.
    if (seq < seen.size() && !seen[seq]) {
      seen[seq] = true;
      run->received.fetch_add(1);
      run->last_receive_ns.store(ns_now());
    }
  }
  run->finished.done();
}

}  // namespace

int run_register(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto identities = make_identities(s.count);
  std::size_t workers = std::max<std::size_t>(1, std::min(s.concurrency, s.count));
  // holders is sized by the identities that exist and not by s.count, since a Velk that was never
  // made would never release its count.
  auto run = std::make_shared<RegisterRun>(workers, identities.size());
  run->server = s.server;
  run->deadline = Clock::now() + s.max_time;
  // Signed up front, so that the client's signing is not what is measured.
  auto now = wall_clock_seconds();
  for (const auto& id : identities) run->registers.push_back(Packet{id.make_register(s.relay_key, now)});
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The expiry is a backstop that lies beyond the longest planned hold. Normally the cancel
    // further down releases the Velks first.
    run->release.push_back(std::make_unique<asio::steady_timer>(pool.loop(i), run->deadline + s.hold + 10s));
  }

  auto t0 = Clock::now();
  {
    Progress progress("register", run->registers.size(), run->registered);
    // release is a plain vector with one entry per loop, so its index is reduced: with 4 loops
    // worker 5 uses timer 1. That is right only if pool.loop(5) names the loop that pool.loop(1)
    // does.
    for (std::size_t w = 0; w < workers; ++w) asio::co_spawn(pool.loop(w), registrar(run, w % pool.size()), asio::detached);
    run->registrars.wait_until(run->deadline + ANSWER_LIMIT + 5s);
  }
  double elapsed = seconds_between(t0, Clock::now());
  std::size_t registered = run->registered.load();
  print_figure({"register.count", static_cast<double>(registered), "velks"});
  print_figure({"register.rate", registered / elapsed, "per_s"});
  run->errors.report("register");
  // Whoever measures the server's memory does it while this line is the last one.
  print_figure({"register.online", static_cast<double>(registered), "velks"});
  if (s.hold.count() > 0) {
    std::this_thread::sleep_for(s.hold);
    print_figure({"register.held", static_cast<double>(s.hold.count()), "s"});
  }
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // The cancel is posted to the timer's own loop instead of being called from this thread, as
    // the timer is in use there. The raw pointer stays valid because run lives until this function
    // returns.
    asio::post(pool.loop(i), [t = run->release[i].get()] { t->cancel(); });
  }
  // Gives the held connections time to close on their loops before the pool is stopped.
  run->holders.wait_until(Clock::now() + 10s);
  pool.stop();
  return registered > 0 ? 0 : 1;
}

int run_query(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  // A few Velks online, so that replies are not all empty.
  auto targets = start_targets(pool, s, 8, deadline);
  if (!targets) {
    std::fprintf(stderr, "query: could not register the Velks to look for\n");
    return 1;
  }
  std::vector<VelkId> ids = targets->ids;
  // The fixed seed gives the same additional ids on each run, between 100000000 and 999999999, so
  // that runs stay comparable. They fill the list from the 8 registered ids up to 16.
  std::mt19937 rng(7);
  while (ids.size() < 16) ids.push_back(100000000 + rng() % 900000000);
  int code = run_operations(pool, s, "query", one_query, ids, deadline);
  stop_targets(targets);
  pool.stop();
  return code;
}

int run_broker(const BenchSettings& s) {
  LoopPool pool(s.threads);
  auto deadline = Clock::now() + s.max_time;
  auto targets = start_targets(pool, s, 8, deadline);
  if (!targets) {
    std::fprintf(stderr, "broker: could not register the targets\n");
    return 1;
  }
  int code = run_operations(pool, s, "broker", one_brokering, targets->ids, deadline);
  stop_targets(targets);
  // Reported after the targets have been told to stop and kept apart from the requesters' errors,
  // so that it shows which side failed.
  targets->errors.report("broker.target");
  pool.stop();
  return code;
}

int run_relay(const BenchSettings& s) { return run_transfer(s, "relay", true); }

int run_direct(const BenchSettings& s) { return run_transfer(s, "direct", false); }

namespace {

// async_read waits for the full 64 bytes. A client that closes earlier causes an error, and the
// connection is closed without an echo.
asio::awaitable<void> echo_once(tcp::socket socket) {
  std::array<std::uint8_t, 64> buffer{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(buffer), as_tuple(use_awaitable));
  if (!ec) co_await asio::async_write(socket, asio::buffer(buffer, n), as_tuple(use_awaitable));
  error_code ignored;
  socket.close(ignored);
}

// n is the number of operations, which is enough because one_echo opens at most one connection per
// operation.
asio::awaitable<void> echo_acceptor(tcp::acceptor& acceptor, std::size_t n) {
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < n; ++i) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple(use_awaitable));
    if (ec) co_return;
    asio::co_spawn(ex, echo_once(std::move(socket)), asio::detached);
  }
}

// Times a connect plus one round trip. The 64 bytes must match the buffer in echo_once: if this
// side sent fewer, both ends would wait for each other.
asio::awaitable<Result<void, Failure>> one_echo(OpRun& run, std::size_t) {
  auto stream = co_await connect_server(run.server, next_connection_index(), ANSWER_LIMIT);
  if (!stream) co_return stream.error();
  std::array<std::uint8_t, 64> buffer{};
  auto [wec, w] = co_await asio::async_write(stream->tcp(), asio::buffer(buffer), as_tuple(use_awaitable));
  (void)w;
  if (wec) co_return Failure{ExitCode::Failure, wec.message()};
  auto [rec, r] = co_await asio::async_read(stream->tcp(), asio::buffer(buffer), as_tuple(use_awaitable));
  (void)r;
  if (rec) co_return Failure{ExitCode::Failure, rec.message()};
  co_return Result<void, Failure>{};
}

}  // namespace

int run_connect(const BenchSettings& s) {
  LoopPool pool(s.threads + 1);
  // The echo service gets a loop of its own, as the server would have its own threads.
  tcp::acceptor acceptor(pool.loop(s.threads), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.listen(1024);
  asio::co_spawn(pool.loop(s.threads), echo_acceptor(acceptor, s.count), asio::detached);
  // A copy of the settings with the server replaced, so that run_operations aims at the local echo
  // service without knowing about it.
  BenchSettings local = s;
  local.server = acceptor.local_endpoint();
  LoopPool clients(s.threads);
  int code = run_operations(clients, local, "connect", one_echo, {}, Clock::now() + s.max_time);
  // The clients stop first, then the echo loop. Both happen before acceptor leaves scope, which
  // echo_acceptor needs because it holds a reference to it.
  clients.stop();
  pool.stop();
  return code;
}

namespace {
// Declared ahead because run_udp calls it before its definition. targets may be null, which means
// there is nothing to stop at the end.
int run_udp_members(LoopPool& pool, const BenchSettings& s, udp::endpoint server, SessionToken token,
                    Clock::time_point deadline, const std::shared_ptr<TargetRun>& targets);
}  // namespace

int run_udp(const BenchSettings& s) {
  // At least two loops, since the sending member runs on loop 0 and the receiving one on loop 1.
  LoopPool pool(std::max<std::size_t>(2, s.threads));
  auto deadline = Clock::now() + s.max_time;
  // With a forwarder given, the token comes from the settings, so no target and no brokering are
  // needed.
  if (s.forwarder) return run_udp_members(pool, s, *s.forwarder, s.token, deadline, nullptr);
  auto targets = start_targets(pool, s, 1, deadline);
  if (!targets) {
    std::fprintf(stderr, "udp: could not register the target\n");
    return 1;
  }
  // A brokering issues the token that admits both members to the datagram relay.
  struct Brokered {
    std::atomic<bool> ok{false};
    // A plain value, not an atomic: it is written before ok is set and done is released, and read
    // only after that.
    SessionToken token{};
    Countdown done{1};
  };
  auto brokered = std::make_shared<Brokered>();
  // The lambda captures nothing and takes everything as parameters. The coroutine outlives the
  // lambda object, so captures would dangle, whereas parameters are kept in the coroutine frame.
  asio::co_spawn(
      pool.loop(0),
      [](std::shared_ptr<Brokered> b, tcp::endpoint server, std::string key, VelkId target) -> asio::awaitable<void> {
        auto stream = co_await connect_server(server, next_connection_index(), ANSWER_LIMIT);
        if (stream) {
          FrameReader reader;
          const Packet request{msg::ConnectRequest{target, key}};
          if (co_await velk::send(*stream, request)) {
            auto accepted = co_await velk::expect_answer<msg::ConnectAccepted>(*stream, reader, ANSWER_LIMIT);
            if (accepted) {
              b->token = accepted->token;
              b->ok.store(true);
            }
          }
          stream->close();
        }
        // Reached on success and on each failure, so the caller never waits for the deadline just
        // because the brokering was refused.
        b->done.done();
      }(brokered, s.server, s.relay_key, targets->ids[0]),
      asio::detached);
  brokered->done.wait_until(deadline);
  if (!brokered->ok.load()) {
    std::fprintf(stderr, "udp: brokering for a session token failed\n");
    stop_targets(targets);
    return 1;
  }
  // The datagram relay is addressed at the same address and port number as the TCP server.
  return run_udp_members(pool, s, udp::endpoint(s.server.address(), s.server.port()), brokered->token, deadline,
                         targets);
}

namespace {

// The two members join `server` with `token`; then one sends, the other counts.
int run_udp_members(LoopPool& pool, const BenchSettings& s, udp::endpoint server, SessionToken token,
                    Clock::time_point deadline, const std::shared_ptr<TargetRun>& targets) {
  auto stop_targets_if_any = [&] {
    if (targets) stop_targets(targets);
  };
  // Both sockets bind to the server's own address with a port picked by the system. A bind needs a
  // local address, so this scenario works only with a server or forwarder on this machine.
  udp::socket a(pool.loop(0), udp::endpoint(server.address(), 0));
  udp::socket b(pool.loop(1), udp::endpoint(server.address(), 0));
  // Asks for 1 MiB, so that a burst of up to a window of datagrams is less likely to be dropped
  // for want of buffer space.
  a.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  b.set_option(asio::socket_base::receive_buffer_size(1 << 20));

  struct Join {
    std::atomic<bool> ok{false};
    Countdown done{1};
  };
  auto join = [](std::shared_ptr<Join> j, udp::socket& sock, udp::endpoint srv, SessionToken t) -> asio::awaitable<void> {
    j->ok.store(co_await udp_join(sock, srv, t));
    j->done.done();
  };
  // One after the other, so that a is the session's first member and b its second.
  for (auto [sock, loop] : {std::pair{&a, 0}, std::pair{&b, 1}}) {
    auto j = std::make_shared<Join>();
    asio::co_spawn(pool.loop(loop), join(j, *sock, server, token), asio::detached);
    // Blocks until this member has its answer before the next one is spawned; this wait is what
    // fixes the order of joining.
    j->done.wait_until(deadline);
    if (!j->ok.load()) {
      std::fprintf(stderr, "udp: UdpJoin was not acknowledged\n");
      stop_targets_if_any();
      pool.stop();
      return 1;
    }
  }

  auto run = std::make_shared<UdpRun>();
  run->count = s.count;
  run->size = s.size;
  run->window = s.window;
  run->deadline = deadline;
  {
    Progress progress("udp", s.count, run->received);
    // The receiver is spawned ahead of the sender; datagrams that arrive before its first receive
    // wait in the socket buffer.
    asio::co_spawn(pool.loop(1), udp_receiver(run, b), asio::detached);
    asio::co_spawn(pool.loop(0), udp_sender(run, a, server, token), asio::detached);
    run->finished.wait_until(deadline + 5s);
  }
  std::size_t got = run->received.load();
  // When nothing arrived, last_receive_ns is still 0 and the difference is negative. The floor
  // turns that into a tiny positive span, and the rate comes out as 0.
  double elapsed = std::max(1e-9, (run->last_receive_ns.load() - run->first_send_ns.load()) / 1e9);
  print_figure({"udp.count", static_cast<double>(got), "datagrams"});
  print_figure({"udp.rate", got / elapsed, "per_s"});
  // Measured against the count asked for: 990 of 1000 gives 1 percent, and datagrams that the
  // deadline kept from being sent count as lost too. got cannot exceed s.count, as the receiver
  // counts each sequence number below it once, so the subtraction does not wrap.
  print_figure({"udp.loss", s.count ? 100.0 * (s.count - got) / s.count : 0, "pct"});
  stop_targets_if_any();
  pool.stop();
  return got > 0 ? 0 : 1;
}

}  // namespace

}  // namespace zantvelk::bench
