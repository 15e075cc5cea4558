#pragma once
// An in-process server on 127.0.0.1:0 (or another loopback address) with short
// time limits, and a blocking raw client that speaks frames.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "proto/packet.hpp"
#include "server/cluster/cluster_node.hpp"
#include "server/cluster/cluster_settings.hpp"
#include "server/roads/road_context.hpp"
#include "server/runtime/accept_loop.hpp"
#include "server/runtime/runtime.hpp"
#include "server/state/server_state.hpp"

namespace zantvelk::test {

using namespace std::chrono_literals;

// Short limits for tests; each test may change what it needs.
Timeouts fast_timeouts();

// The production runtime in-process: a Runtime whose workers accept and run
// the connections, as at start-up, with the UDP service on its thread of its
// own, stopped as production stops it. When accepting fails for good the
// runtime is asked to stop (stop_request tells), as at start-up.
class TestServer {
 public:
  struct Options {
    std::optional<std::string> relay_key;
    Timeouts timeouts = fast_timeouts();
    std::shared_ptr<TlsContext> tls;
    std::size_t max_connections = MAX_CONNECTIONS;
    std::size_t max_connections_per_ip = MAX_CONNECTIONS_PER_IP;
    std::string address = "127.0.0.1";
    std::size_t workers = 4;  // connection workers, as start-up makes one per processor
    bool udp = false;  // also run the UDP service on the same port
    // Without UDP, expired grants are purged on a timer: its period, on the
    // runtime clock (a test may move it: see ManualClock).
    std::chrono::milliseconds grant_expiry_period = 20ms;
    // A node of a cluster (node address port 0 takes a free one).
    std::optional<cluster::ClusterSettings> cluster;
    std::string node_name;  // empty: drawn at random
    // The replay table's size.
    ReplayLimits replay;
    // When a single server counts as started, in wall-clock seconds (it refuses
    // registrations signed more than a second before); unset: when it starts.
    std::optional<std::uint64_t> started_wall;
  };
  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options);
  ~TestServer();

  std::uint16_t port() const { return port_; }
  const std::string& address() const { return options_.address; }
  ServerState& state() { return *state_; }
  std::uint64_t started_wall() const { return started_wall_; }
  cluster::ClusterNode* cluster() { return node_.get(); }
  // The connection workers, for tests that load them with work of their own.
  WorkerPool& pool() { return runtime_.pool(); }
  // Where relays run (see RelayWorkers).
  const RelayWorkers& relay_workers() const { return *roads_->relay_workers; }
  StateSnapshot snapshot() { return state_->snapshot(); }
  Runtime& runtime() { return runtime_; }
  // What asked the runtime to stop (a broken listener), if anything did.
  std::optional<StopRequest> stop_request() { return runtime_.stop_latch().requested(); }

  // Returns once the server's threads have caught up with what the test did
  // so far (see Runtime::settle): a wait the server started in answer has
  // read the clock. Call it before moving a ManualClock. It does not wait for
  // a timer the move makes due: a test waits for what that timer does.
  void settle() { runtime_.settle(); }

  // True when `pred` held within `limit` (polled every few milliseconds).
  static bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 2s);

  // Waits until the shared state holds nothing of finished connections: no pending
  // hand-overs and no live connection counts (beyond `live` still open).
  bool wait_quiet(std::size_t live = 0, std::chrono::milliseconds limit = 3s);

 private:
  Options options_;
  // Declared before what lives on it, so it is destroyed last.
  Runtime runtime_;
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<cluster::ClusterNode> node_;
  std::shared_ptr<RoadContext> roads_;
  std::uint16_t port_ = 0;
  std::uint64_t started_wall_ = 0;
};

// A blocking client connection with frame helpers. Reads fail after `limit`.
class RawClient {
 public:
  RawClient(const std::string& address, std::uint16_t port, const std::string& source = {});
  ~RawClient();
  RawClient(RawClient&& o) noexcept;
  RawClient(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  bool send_bytes(const std::vector<std::uint8_t>& bytes);
  bool send_packet(const Packet& packet);
  // One frame, or nothing on time-out, close or error.
  std::optional<Packet> read_packet(std::chrono::milliseconds limit = 2s);
  // Exactly n raw bytes, or fewer on close/time-out.
  std::vector<std::uint8_t> read_bytes(std::size_t n, std::chrono::milliseconds limit = 2s);
  // True when the server closed the connection (EOF or reset) within `limit`
  // without sending anything more; false if bytes came or it stayed open.
  bool closed_by_peer(std::chrono::milliseconds limit = 2s);
  // True only when the server's end of the stream (a FIN, not a reset) came
  // within `limit` with nothing before it.
  bool ended_cleanly(std::chrono::milliseconds limit = 2s);
  // Shut down the sending side.
  void shutdown_send();
  // Reset the connection (SO_LINGER 0) and close it.
  void reset();
  void close();

 private:
  int fd_ = -1;
};

// A Velk identity made with OpenSSL for tests.
class TestKey {
 public:
  TestKey();
  // The key of a fixed 32-byte private seed (RFC 8032), for keys chosen ahead.
  explicit TestKey(const std::array<std::uint8_t, 32>& seed);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;
  const PublicKey& public_key() const { return public_key_; }
  VelkId id() const;
  Signature sign(std::string_view message) const;
  // A Register signed at `timestamp` (default: now).
  msg::Register register_message(std::optional<std::uint64_t> timestamp = std::nullopt,
                                 std::string relay_key = {}) const;

 private:
  void* pkey_ = nullptr;  // EVP_PKEY*
  PublicKey public_key_{};
};

SessionToken token_of(std::uint8_t fill);

}  // namespace zantvelk::test

namespace zantvelk::test {

// A Velk with its registered connection.
struct OnlineVelk {
  TestKey key;
  RawClient conn;
  explicit OnlineVelk(TestServer& server, std::string relay_key = {});
  VelkId id() const { return key.id(); }
  bool registered = false;
};

// Reads frames until one of type T arrives (others are skipped), or nothing.
template <class T>
std::optional<T> read_kind(RawClient& c, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    auto p = c.read_packet(left);
    if (!p) return std::nullopt;
    if (auto* m = std::get_if<T>(&*p)) return *m;
  }
  return std::nullopt;
}

// The text of a ServerError read next, or "" when something else (or nothing) came.
std::string read_refusal(RawClient& c, std::chrono::milliseconds limit = 2s);

}  // namespace zantvelk::test
