/*
 * Runs a whole server inside the test process and supplies the clients and keys that tests drive
 * it with. The TestServer constructor makes the shared state, binds the listeners, then fills the
 * road context with its directory and UDP side, and accepts connections last, when all a session
 * uses is in place. RawClient exchanges length-prefixed frames over a plain socket, its reads
 * bounded by a deadline. TestKey signs registrations, and OnlineVelk sends one over a RawClient
 * and notes whether it was acknowledged.
 */
#include "tests/support/test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <span>
#include <stdexcept>

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "server/cluster/cluster_directory.hpp"
#include "server/net/framing.hpp"
#include "server/ops/road_events.hpp"
#include "server/ops/udp_events.hpp"
#include "server/roads/local_directory.hpp"
#include "server/runtime/binding.hpp"
#include "proto/registration_proof.hpp"
#include "server/udp/udp_service.hpp"

namespace zantvelk::test {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Fields not set here keep the defaults of Timeouts. The two 300 ms waits end well before the 600
// ms fallback and the 800 ms handover.
Timeouts fast_timeouts() {
  Timeouts t;
  t.first_message = 1000ms;
  t.registered_idle = 1500ms;
  t.requester_report = 300ms;
  t.target_answer = 300ms;
  t.fallback_request = 600ms;
  t.relay_handover = 800ms;
  t.tls_handshake = 1000ms;
  return t;
}

// runtime_ takes the worker count from options_, since the parameter has been moved from by then;
// this needs options_ to be declared before runtime_. Throws std::runtime_error when a listener or
// the node's UDP side cannot be bound.
TestServer::TestServer(Options options) : options_(std::move(options)), runtime_(options_.workers) {
  started_wall_ = options_.started_wall.value_or(wall_clock_seconds());
  state_ = std::make_shared<ServerState>(options_.relay_key, options_.timeouts, options_.replay);
  const asio::ip::tcp::endpoint ep(asio::ip::make_address(options_.address), 0);
  // A port of the system's choice for TCP; with UDP, one free for UDP too: on
  // a busy machine another program may hold the UDP side of the port TCP got,
  // and then the next port is tried.
  std::optional<asio::ip::tcp::acceptor> listener;
  std::optional<asio::ip::udp::socket> udp;
  // The listeners of ports whose UDP side was taken stay open until a port is
  // found: the system then chooses another each time.
  std::vector<asio::ip::tcp::acceptor> passed_over;
  // Only a failed UDP bind leads to another round; a failed TCP listen throws at once. Without UDP
  // the first round sets the listener and ends the loop.
  for (int attempt = 0; attempt < 50 && !listener; ++attempt) {
    auto bound = listen_on_first(runtime_.udp().executor(), std::span(&ep, 1));
    if (!bound) throw std::runtime_error("test server cannot listen: " + bound.error());
    const auto port = bound->local_endpoint().port();
    if (options_.udp) {
      auto udp_bound = bind_udp_socket(runtime_.udp().executor(), asio::ip::tcp::endpoint(ep.address(), port));
      if (!udp_bound) {
        passed_over.push_back(std::move(*bound));
        continue;
      }
      udp.emplace(std::move(*udp_bound));
    }
    listener.emplace(std::move(*bound));
  }
  passed_over.clear();
  if (!listener) throw std::runtime_error("test server found no port free for TCP and UDP");
  port_ = listener->local_endpoint().port();
  roads_ = std::make_shared<RoadContext>();
  roads_->state = state_;
  // Watched as at start-up: the log (off unless a test starts it) and the metrics.
  static RoadEvents road_events;
  // Both observers are function-local statics, shared by every TestServer in the process, so the
  // pointer kept in roads_->observer does not depend on the lifetime of one server.
  static UdpEvents udp_events;
  roads_->observer = &road_events;
  // Relays spread over the workers, as at start-up.
  roads_->relay_workers = std::make_shared<RelayWorkers>(runtime_.pool().executors());
  if (options_.cluster) {
    // The node's handlers and its node-link sessions run on the same workers.
    cluster::ClusterNode::Options node_options{*options_.cluster, runtime_.pool().executors(),
                                               runtime_.pool().services(), runtime_.pool().connections(),
                                               options_.node_name};
    auto node = cluster::ClusterNode::start(std::move(node_options), *state_);
    // The steps below test node_ rather than options_.cluster: when the node did not start, node_
    // stays empty and the server goes on with the local directory.
    if (node) node_ = std::move(*node);
  } else {
    refuse_registrations_before_start(*state_, started_wall_);
  }
  if (node_) {
    roads_->directory = std::make_shared<cluster::ClusterDirectory>(state_, node_, *roads_->observer);
  } else {
    roads_->directory = std::make_shared<LocalDirectory>(state_, *roads_->observer);
  }
  if (options_.udp) {
    std::optional<UdpNodeSide> node_side;
    if (node_) {
      // Opened before the service starts because the service takes it over. The members that the
      // service returns then go back to the node, which closes the circle between the two.
      auto side = node_->udp().open(runtime_.udp().executor());
      if (!side) throw std::runtime_error("test node cannot bind UDP: " + side.error());
      node_side.emplace(std::move(*side));
    }
    // udp holds a socket here: with options_.udp the loop above sets the listener only after it
    // has set udp.
    auto members = start_udp_service(std::move(*udp), state_->udp_relay_grants(), runtime_.udp().services(),
                                     std::move(node_side), udp_events);
    if (node_) node_->udp().set_members(std::move(members));
  } else {
    // Without a UDP service the relay grants get their expiry started on its own, at a period the
    // test can choose.
    start_grant_expiry(runtime_.udp().services(), state_->udp_relay_grants(), options_.grant_expiry_period);
  }
  if (node_) {
    // The node address, served by the same accept loop as at start-up.
    start_serving_node_links(node_, roads_, runtime_.pool());
  }
  ServeOptions serve;
  serve.tls = options_.tls;
  serve.admission.max_connections = options_.max_connections;
  serve.admission.max_connections_per_ip = options_.max_connections_per_ip;
  StopLatch& stop = runtime_.stop_latch();
  // Capturing the local reference by reference binds to the latch itself, not to this
  // constructor's frame, so the callback stays valid for as long as runtime_ lives.
  serve.on_broken = [&stop](const boost::system::error_code& error) {
    stop.request(StopRequest{StopRequest::Kind::server_error, 0, error});
  };
  start_accepting(*listener, roads_, serve, runtime_.pool());  // the workers take the listening socket
  // Its tasks have started (and read the clock a test may move) when the
  // server is handed over.
  runtime_.settle();
}

TestServer::~TestServer() {
  // As production ends: every task is cancelled and awaited while every
  // thread still runs, then the node leaves (its link's threads may post into
  // the workers until then), then the threads go.
  runtime_.end([this] {
    if (node_) node_->stop();
  });
}

// Polls every 5 ms on the calling thread while the workers run on, so `pred` must read only what
// may be read concurrently. The last check after the deadline catches a change during the final
// sleep, and makes a limit of 0 still test once.
bool TestServer::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

bool TestServer::wait_quiet(std::size_t live, std::chrono::milliseconds limit) {
  return wait_until(
      [&] {
        // One snapshot per round, so that all conditions are judged on the same values. The
        // per-address count has to be 0 only when no connection is expected, as live ones are
        // counted there too.
        auto s = snapshot();
        return s.pending_answers == 0 && s.pending_relays == 0 && s.live_connections == live &&
               (live > 0 || s.connections_per_ip == 0);
      },
      limit);
}

// --- RawClient ----------------------------------------------------------------

RawClient::RawClient(const std::string& address, std::uint16_t port, const std::string& source) {
  // A colon marks an IPv6 address, as an IPv4 one has none. A socket or connection that fails
  // leaves fd_ at -1 instead of throwing.
  bool v6 = address.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // With TCP_NODELAY small frames go out at once instead of waiting for earlier data to be
  // acknowledged.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &sa.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    // Lets a test appear from another loopback address, such as 127.0.0.2. The port stays 0, so
    // the system picks it; for IPv6 `source` is ignored.
    if (!source.empty()) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) close();
}

RawClient::~RawClient() { close(); }
// The source gives up its descriptor, or its destructor would close the one this object now uses.
RawClient::RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

void RawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor calls this again after an explicit close() or
  // reset(), when the number may already belong to another descriptor.
  fd_ = -1;
}

void RawClient::reset() {
  if (fd_ < 0) return;
  // Linger on with a time of 0 makes close() drop unsent data and send a reset, where a plain
  // close ends the stream in order.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void RawClient::shutdown_send() {
  // Ends only the sending half: the peer reads the end of the stream, while replies can still be
  // received here.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool RawClient::send_bytes(const std::vector<std::uint8_t>& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the data, hence the offset. MSG_NOSIGNAL turns a vanished peer
    // into an error return; without it SIGPIPE would end the test process.
    auto n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool RawClient::send_packet(const Packet& packet) {
  PacketError error;
  auto frame = frame_bytes(packet, error);
  // An empty frame means the packet could not be encoded; nothing is sent then, and the reason in
  // `error` is not passed on.
  return !frame.empty() && send_bytes(frame);
}

namespace {
// Reads up to `n` bytes into `out` until the deadline; returns bytes read.
std::size_t read_until(int fd, std::uint8_t* out, std::size_t n, Clock::time_point end, bool* eof) {
  std::size_t got = 0;
  while (got < n) {
    // Computed anew each round, so a peer that sends byte by byte cannot stretch the limit. Less
    // than 1 ms left rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    auto r = ::recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (eof) *eof = true;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  return got;
}
}  // namespace

std::optional<Packet> RawClient::read_packet(std::chrono::milliseconds limit) {
  if (fd_ < 0) return std::nullopt;
  // One deadline covers prefix and body together. When it passes in the middle of a frame, the
  // bytes already read are gone and the next call would not start at a frame boundary.
  auto end = Clock::now() + limit;
  std::uint8_t prefix[4];
  if (read_until(fd_, prefix, 4, end, nullptr) != 4) return std::nullopt;
  // Big-endian, and the prefix does not count itself: 00 00 01 2C announces 300 bytes of body.
  std::uint32_t n = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                    (std::uint32_t{prefix[2]} << 8) | prefix[3];
  // Bounds the allocation below to 16777216 bytes, whatever the prefix claims.
  if (n > (1u << 24)) return std::nullopt;
  std::vector<std::uint8_t> body(n);
  if (read_until(fd_, body.data(), n, end, nullptr) != n) return std::nullopt;
  auto decoded = decode_packet(body);
  if (!decoded.has_value()) return std::nullopt;
  return std::move(*decoded);
}

std::vector<std::uint8_t> RawClient::read_bytes(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> out(n);
  if (fd_ < 0) return {};
  // Cut to what arrived: 6 bytes of 10 before the deadline or the end of the stream give a vector
  // of 6.
  out.resize(read_until(fd_, out.data(), n, Clock::now() + limit, nullptr));
  return out;
}

namespace {
// What one byte read within `limit` gives (1: a byte, 0: the end, -1: an
// error such as a reset), or nothing if the socket stayed silent.
std::optional<ssize_t> read_one_within(int fd, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc == 0) return std::nullopt;
    std::uint8_t b;
    // poll() also wakes for a hang-up or an error, though only POLLIN was asked for; recv() then
    // tells them apart. A byte that did arrive is consumed here and lost to later reads.
    auto r = ::recv(fd, &b, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}
}  // namespace

// True only for an orderly end of the stream. A reset, a byte or silence gives false, and so does
// a client that is already closed, for which closed_by_peer gives true.
bool RawClient::ended_cleanly(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto r = read_one_within(fd_, limit);
  return r && *r == 0;
}

bool RawClient::closed_by_peer(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto r = read_one_within(fd_, limit);
  return r && *r <= 0;  // EOF or reset; a byte means it was not closed silently
}

// --- TestKey -------------------------------------------------------------------

TestKey::TestKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
  // In and out: the room in public_key_ goes in, the length written comes back.
  std::size_t len = public_key_.size();
  EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len);
}

// The same seed gives the same key pair, and as Ed25519 signatures are deterministic, the same
// signature for the same message.
TestKey::TestKey(const std::array<std::uint8_t, 32>& seed) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  pkey_ = key;
  std::size_t len = public_key_.size();
  EVP_PKEY_get_raw_public_key(key, public_key_.data(), &len);
}

TestKey::~TestKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

VelkId TestKey::id() const { return derive_velk_id(public_key_); }

Signature TestKey::sign(std::string_view message) const {
  Signature sig{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing. For the same reason the message is
  // signed in one EVP_DigestSign call, without update steps.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  std::size_t len = sig.size();
  EVP_DigestSign(md, sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  return sig;
}

msg::Register TestKey::register_message(std::optional<std::uint64_t> timestamp, std::string relay_key) const {
  msg::Register r;
  r.velk_id = id();
  r.public_key = public_key_;
  r.relay_key = std::move(relay_key);
  // A given timestamp lets a test register with a time other than now.
  r.timestamp = timestamp ? *timestamp : wall_clock_seconds();
  // Signs the very values the message carries: id 42 at 1700000000 gives
  // "zantvelk-reg-v1:42:1700000000". Changing either field afterwards breaks the signature.
  r.signature = sign("zantvelk-reg-v1:" + std::to_string(r.velk_id) + ":" + std::to_string(r.timestamp));
  return r;
}

SessionToken token_of(std::uint8_t fill) {
  SessionToken t;
  t.fill(fill);
  return t;
}

}  // namespace zantvelk::test

namespace zantvelk::test {

OnlineVelk::OnlineVelk(TestServer& server, std::string relay_key) : conn(server.address(), server.port()) {
  conn.send_packet(Packet{key.register_message(std::nullopt, std::move(relay_key))});
  auto ack = conn.read_packet();
  // False when no reply came in time and also when it was another packet, such as a ServerError,
  // whose text is not kept.
  registered = ack && std::holds_alternative<msg::RegisterAck>(*ack);
}

// An empty result covers a time-out, a closed connection and any other kind of packet alike; such
// a packet has been read and is dropped.
std::string read_refusal(RawClient& c, std::chrono::milliseconds limit) {
  auto p = c.read_packet(limit);
  if (!p) return "";
  if (auto* e = std::get_if<msg::ServerError>(&*p)) return e->text;
  return "";
}

}  // namespace zantvelk::test
