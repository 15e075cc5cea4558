#include "server/relay/relay_copy.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "server/net/framing.hpp"

namespace zantvelk {
namespace {

using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);
constexpr auto WAIT_LIMIT = 5s;

enum class Mode { plain, tls12, tls13 };

std::string mode_name(const testing::TestParamInfo<Mode>& info) {
  return info.param == Mode::plain ? "Plain" : info.param == Mode::tls12 ? "Tls12" : "Tls13";
}

// Every descriptor this process holds.
int count_descriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the directory iterator's own
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(byte(generator));
  return out;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A throwaway self-signed P-256 certificate, made once for the whole test run.
struct TestIdentity {
  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;

  TestIdentity() {
    key = EVP_EC_gen("P-256");
    certificate = X509_new();
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(certificate, name);
    X509_sign(certificate, key, EVP_sha256());
  }
  ~TestIdentity() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  static const TestIdentity& get() {
    static const TestIdentity identity;
    return identity;
  }
};

void pin_version(SSL_CTX* context, Mode mode) {
  const int version = mode == Mode::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(context, version);
  SSL_CTX_set_max_proto_version(context, version);
}

// What one client end of a relayed connection saw until its input ended.
struct Received {
  std::string data;
  error_code end;  // eof for a clean end (a FIN, or on TLS the closure alert), else the error
};

awaitable<void> shut_down_sending(ClientStream& stream) {
  auto [ec] = co_await stream.async_shutdown_send(use_result);
  EXPECT_FALSE(ec) << ec.message();
}

awaitable<void> send_bytes(ClientStream& stream, std::string data, bool then_shut_down) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_result);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
  if (then_shut_down) co_await shut_down_sending(stream);
}

// `n` bytes from `stream`, or those that came before it ended or failed.
awaitable<std::string> receive_exactly(ClientStream& stream, std::size_t n) {
  std::string got(n, '\0');
  auto [ec, read] = co_await asio::async_read(stream, asio::buffer(got), use_result);
  EXPECT_FALSE(ec) << ec.message();
  got.resize(read);
  co_return got;
}

awaitable<Received> receive_until_end(ClientStream& stream) {
  Received received;
  std::array<char, 4096> buffer;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), use_result);
    received.data.append(buffer.data(), n);
    if (ec) {
      received.end = ec;
      co_return received;
    }
  }
}

template <class T>
std::optional<T> get_within(std::future<T>& future, std::chrono::milliseconds limit = WAIT_LIMIT) {
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

bool done_within(std::future<void>& future, std::chrono::milliseconds limit = WAIT_LIMIT) {
  if (future.wait_for(limit) != std::future_status::ready) return false;
  future.get();
  return true;
}

// A first frame and the bytes that follow it in the same write: what a Velk
// sends when it starts relaying without waiting for RelayReady.
std::string frame_then(const std::string& early) {
  const Packet first{msg::KeepAlive{}};
  PacketError error;
  const auto frame = frame_bytes(first, error);
  return std::string(frame.begin(), frame.end()) + early;
}

// The two client ends of one relay, and their descriptors (for what a test
// does below the stream: a bare TCP FIN).
struct RelayedPair {
  ClientStream requester;
  ClientStream joiner;
  int requester_fd = -1;
  int joiner_fd = -1;
  std::shared_ptr<std::atomic<bool>> relay_done = std::make_shared<std::atomic<bool>>(false);
};

// One connection: the client end, the server end, and their descriptors.
struct Connected {
  ClientStream client;
  ClientStream server;
  int client_fd = -1;
  int server_fd = -1;
};

// Bytes waiting in a socket's receive queue.
std::size_t bytes_waiting(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Stands in for the requester's session: reads the requester's first frame as
// the framing does, takes the joiner over onto its own worker, then relays.
awaitable<void> run_relay(ClientStream requester, ClientStream joiner, bool read_frame,
                          std::shared_ptr<std::atomic<bool>> moved_here) {
  if (read_frame) {
    FrameReader reader;
    auto first = co_await read_packet(requester, reader, 2000ms);
    EXPECT_TRUE(std::holds_alternative<Packet>(first));
  }
  EXPECT_FALSE(joiner.move_to(requester.get_executor()));
  *moved_here = joiner.get_executor() == requester.get_executor();
  co_await relay_streams(requester, joiner);
}

// Two single-threaded workers as in the server: the requester's server end
// lives on one, the joiner's arrives on the other and is moved over, as the
// hand-over does. The client ends run on a third.
class RelayCopyTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    if (tls()) {
      const auto& identity = TestIdentity::get();
      server_tls_ = TlsContext::server();
      SSL_CTX_use_certificate(server_tls_.native_handle(), identity.certificate);
      SSL_CTX_use_PrivateKey(server_tls_.native_handle(), identity.key);
      pin_version(server_tls_.native_handle(), mode());
      client_tls_ = TlsContext::client();
      SSL_CTX_set_verify(client_tls_.native_handle(), SSL_VERIFY_NONE, nullptr);
      pin_version(client_tls_.native_handle(), mode());
    }
    for (auto* io : {&requester_worker_, &joiner_worker_, &clients_}) {
      // Each reactor's own descriptors (made with its first socket) stay for
      // the io_context's life and are not the relay's.
      tcp::socket(*io, tcp::v4());
      threads_.emplace_back([io] { io->run(); });
    }
    descriptors_before_ = count_descriptors();
  }

  void TearDown() override {
    // Closing the client ends lets any relay still running end on its own.
    for (auto& pair : pairs_) {
      for (auto* end : {&pair->requester, &pair->joiner}) {
        asio::post(end->get_executor(), asio::use_future([end] { end->close(); })).wait();
      }
      EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
      EXPECT_TRUE(*pair->relay_done);
    }
    pairs_.clear();
    // Every socket and pipe of the relays is gone with them.
    EXPECT_TRUE(wait_until([&] { return count_descriptors() == descriptors_before_; }))
        << count_descriptors() - descriptors_before_ << " descriptors left open";
    for (auto& guard : work_) guard.reset();
    for (auto* io : {&requester_worker_, &joiner_worker_, &clients_}) io->stop();
    for (auto& t : threads_) t.join();
  }

  Mode mode() const { return GetParam(); }
  bool tls() const { return mode() != Mode::plain; }

  // Connects one client, accepts its server end on `server_worker` and, with
  // TLS, completes both handshakes.
  Connected connect(asio::io_context& server_worker) {
    tcp::socket client_socket(clients_);
    client_socket.connect(acceptor_.local_endpoint());
    tcp::socket server_socket = acceptor_.accept(server_worker);
    server_socket.set_option(tcp::no_delay(true));
    const int client_fd = client_socket.native_handle();
    const int server_fd = server_socket.native_handle();
    if (!tls()) {
      return {ClientStream(std::move(client_socket)), ClientStream(std::move(server_socket)), client_fd, server_fd};
    }
    ClientStream client(std::move(client_socket), client_tls_, ClientStream::TlsRole::client);
    ClientStream server(std::move(server_socket), server_tls_, ClientStream::TlsRole::server);
    auto shake = [](ClientStream& s) -> awaitable<void> {
      const auto ec = co_await s.handshake(WAIT_LIMIT);
      EXPECT_FALSE(ec) << ec.message();
    };
    auto server_done = asio::co_spawn(server.get_executor(), shake(server), asio::use_future);
    auto client_done = asio::co_spawn(client.get_executor(), shake(client), asio::use_future);
    EXPECT_TRUE(done_within(server_done));
    EXPECT_TRUE(done_within(client_done));
    return {std::move(client), std::move(server), client_fd, server_fd};
  }

  // `early` goes out from both clients before the relay starts, in writes of at
  // most `piece` bytes (one TLS record each), and waits in the server ends'
  // sockets; with `frame`, the requester's starts with a first frame that the
  // stand-in session reads (a TLS session then holds the rest of its record).
  std::shared_ptr<RelayedPair> open_pair(const std::string& early = {}, bool frame = false,
                                         std::size_t piece = SIZE_MAX) {
    auto requester = connect(requester_worker_);
    auto joiner = connect(joiner_worker_);
    auto pair = std::make_shared<RelayedPair>(
        RelayedPair{std::move(requester.client), std::move(joiner.client), requester.client_fd, joiner.client_fd});
    pairs_.push_back(pair);
    const std::string up_early = frame ? frame_then(early) : early;
    for (std::size_t at = 0; at < up_early.size(); at += piece) {
      auto sent = spawn(send_bytes(pair->requester, up_early.substr(at, piece), false));
      EXPECT_TRUE(done_within(sent));
    }
    for (std::size_t at = 0; at < early.size(); at += piece) {
      auto sent = spawn(send_bytes(pair->joiner, early.substr(at, piece), false));
      EXPECT_TRUE(done_within(sent));
    }
    if (!early.empty()) {
      // Wait until they sit in the server ends' receive queues.
      EXPECT_TRUE(wait_until([&] { return bytes_waiting(requester.server_fd) >= up_early.size(); }));
      EXPECT_TRUE(wait_until([&] { return bytes_waiting(joiner.server_fd) >= early.size(); }));
    }
    auto executor = requester.server.get_executor();
    asio::co_spawn(executor, run_relay(std::move(requester.server), std::move(joiner.server), frame, moved_),
                   [done = pair->relay_done](std::exception_ptr ex) {
                     EXPECT_FALSE(ex);
                     *done = true;
                   });
    return pair;
  }

  // The requester sends `up` while the joiner sends `down`, each half-closing
  // after it; both sends finish in time. Returns what each end received.
  struct BothWays {
    std::optional<Received> at_joiner;
    std::optional<Received> at_requester;
  };
  BothWays send_both_ways(RelayedPair& pair, const std::string& up, const std::string& down) {
    auto up_received = spawn(receive_until_end(pair.joiner));
    auto down_received = spawn(receive_until_end(pair.requester));
    auto up_sent = spawn(send_bytes(pair.requester, up, true));
    auto down_sent = spawn(send_bytes(pair.joiner, down, true));
    EXPECT_TRUE(done_within(up_sent));
    EXPECT_TRUE(done_within(down_sent));
    return {get_within(up_received), get_within(down_received)};
  }

  template <class T>
  std::future<T> spawn(awaitable<T> task) {
    return asio::co_spawn(clients_, std::move(task), asio::use_future);
  }

  // On the clients' thread.
  template <class F>
  void on_clients(F f) {
    asio::post(clients_, asio::use_future(std::move(f))).wait();
  }

  // Resets a client end: SO_LINGER 0 makes close() send RST.
  void reset(ClientStream& end) {
    on_clients([&end] { end.close_with_reset(); });
  }

  asio::io_context requester_worker_{1};
  asio::io_context joiner_worker_{1};
  asio::io_context clients_{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_ = [this] {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (auto* io : {&requester_worker_, &joiner_worker_, &clients_}) guards.push_back(asio::make_work_guard(*io));
    return guards;
  }();
  std::vector<std::thread> threads_;
  tcp::acceptor acceptor_{clients_};
  TlsContext server_tls_{nullptr};
  TlsContext client_tls_{nullptr};
  std::vector<std::shared_ptr<RelayedPair>> pairs_;
  std::shared_ptr<std::atomic<bool>> moved_ = std::make_shared<std::atomic<bool>>(false);
  int descriptors_before_ = 0;
};

TEST_P(RelayCopyTest, CopiesBothWaysIntactAndInOrder) {
  auto pair = open_pair();
  const std::string up = random_bytes(100'000, 1);
  const std::string down = random_bytes(100'000, 2);
  auto [at_joiner, at_requester] = send_both_ways(*pair, up, down);
  ASSERT_TRUE(at_joiner && at_requester);
  EXPECT_TRUE(at_joiner->data == up) << "joiner got " << at_joiner->data.size() << " bytes";
  EXPECT_TRUE(at_requester->data == down) << "requester got " << at_requester->data.size() << " bytes";
  EXPECT_EQ(at_joiner->end, asio::error::eof) << at_joiner->end.message();
  EXPECT_EQ(at_requester->end, asio::error::eof) << at_requester->end.message();
  EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
  EXPECT_TRUE(*moved_) << "the joiner is not on the requester's worker";
}

TEST_P(RelayCopyTest, ReaderThatWaitsHoldsTheRelayBackAndThenGetsEverything) {
  // The joiner reads nothing at first: its socket and the relay's fill up, and
  // the relay holds what it has read until there is room again (on TLS also
  // the records it gathered for one send). The requester then sends nothing
  // more and does not end: all of it must still arrive once the joiner reads,
  // with nothing left behind in the relay while it waits for more input.
  // 32 MB cannot all wait in the sockets: the requester's write is held back
  // too. 1 MB can: the requester's write ends, and the relay waits for more
  // input with what does not fit towards the joiner still to send.
  for (const std::size_t size : {std::size_t{32'000'000}, std::size_t{1'000'000}}) {
    SCOPED_TRACE(size);
    auto pair = open_pair();
    const std::string up = random_bytes(size, 13);
    auto up_sent = spawn(send_bytes(pair->requester, up, false));
    EXPECT_TRUE(wait_until([&] { return bytes_waiting(pair->joiner_fd) >= 16 * 1024; }));
    if (size > 16'000'000) {
      EXPECT_FALSE(up_sent.wait_for(0s) == std::future_status::ready) << "32 MB fitted in the sockets' buffers";
    } else {
      EXPECT_TRUE(up_sent.wait_for(WAIT_LIMIT) == std::future_status::ready);
    }
    auto up_received = spawn(receive_exactly(pair->joiner, up.size()));
    EXPECT_TRUE(done_within(up_sent));
    auto at_joiner = get_within(up_received);
    ASSERT_TRUE(at_joiner);
    EXPECT_TRUE(*at_joiner == up) << "joiner got " << at_joiner->size() << " bytes";

    // Then the end, and nothing after the bytes.
    auto rest_future = spawn(receive_until_end(pair->joiner));
    auto up_shut = spawn(shut_down_sending(pair->requester));
    EXPECT_TRUE(done_within(up_shut));
    auto rest = get_within(rest_future);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->data.empty());
    EXPECT_EQ(rest->end, asio::error::eof) << rest->end.message();
  }
}

TEST_P(RelayCopyTest, JoinerMovedOffItsWorkerNeedsThatWorkerNoMore) {
  // The worker the joiner arrived on stops before the relay starts: the
  // relay runs on the requester's worker and its reactor alone.
  auto requester = connect(requester_worker_);
  auto joiner = connect(joiner_worker_);
  joiner_worker_.stop();
  auto pair = std::make_shared<RelayedPair>(
      RelayedPair{std::move(requester.client), std::move(joiner.client), requester.client_fd, joiner.client_fd});
  pairs_.push_back(pair);
  auto executor = requester.server.get_executor();
  asio::co_spawn(executor, run_relay(std::move(requester.server), std::move(joiner.server), false, moved_),
                 [done = pair->relay_done](std::exception_ptr) { *done = true; });
  const std::string up = random_bytes(30'000, 11);
  const std::string down = random_bytes(30'000, 12);
  auto [at_joiner, at_requester] = send_both_ways(*pair, up, down);
  ASSERT_TRUE(at_joiner && at_requester);
  EXPECT_TRUE(at_joiner->data == up);
  EXPECT_TRUE(at_requester->data == down);
  EXPECT_TRUE(*moved_);
}

TEST_P(RelayCopyTest, BytesSentBeforeTheRelayStartsArriveFirst) {
  // Each side sent before the relay started. On the requester's side a first
  // frame came first and was read through the frame reader, which takes no
  // byte beyond it; with TLS the rest of its record is then decrypted inside
  // the session, the next records are read ahead into the session or still in
  // the socket. The joiner's early bytes are all still in its socket.
  const std::string early = random_bytes(3005, 3);
  const std::string later = random_bytes(20'000, 4);
  auto pair = open_pair(early, true, 1005);
  auto [at_joiner, at_requester] = send_both_ways(*pair, later, later);
  ASSERT_TRUE(at_joiner && at_requester);
  EXPECT_TRUE(at_joiner->data == early + later) << "joiner got " << at_joiner->data.size() << " bytes";
  EXPECT_TRUE(at_requester->data == early + later) << "requester got " << at_requester->data.size() << " bytes";
}

TEST_P(RelayCopyTest, HalfCloseCarriesTheOtherDirectionOn) {
  // A FIN on plain TCP, the closure alert on TLS.
  auto pair = open_pair();
  const std::string up = random_bytes(3000, 5);
  const std::string down = random_bytes(50'000, 6);

  auto at_joiner_future = spawn(receive_until_end(pair->joiner));
  auto up_sent = spawn(send_bytes(pair->requester, up, true));
  EXPECT_TRUE(done_within(up_sent));
  auto at_joiner = get_within(at_joiner_future);
  ASSERT_TRUE(at_joiner);
  EXPECT_TRUE(at_joiner->data == up);
  EXPECT_EQ(at_joiner->end, asio::error::eof) << at_joiner->end.message();
  EXPECT_FALSE(pair->relay_done->load());

  // The joiner can still send, and all of it reaches the requester while the
  // relay goes on.
  auto down_received = spawn(receive_exactly(pair->requester, down.size()));
  auto down_sent = spawn(send_bytes(pair->joiner, down, false));
  EXPECT_TRUE(done_within(down_sent));
  auto at_requester = get_within(down_received);
  ASSERT_TRUE(at_requester);
  EXPECT_TRUE(*at_requester == down) << "requester got " << at_requester->size() << " bytes";
  EXPECT_FALSE(pair->relay_done->load()) << "relay ended while the joiner could still send";

  // The joiner's own half-close ends the relay; the requester sees a clean end.
  auto rest_future = spawn(receive_until_end(pair->requester));
  auto down_shut = spawn(shut_down_sending(pair->joiner));
  EXPECT_TRUE(done_within(down_shut));
  auto rest = get_within(rest_future);
  ASSERT_TRUE(rest);
  EXPECT_TRUE(rest->data.empty());
  EXPECT_EQ(rest->end, asio::error::eof) << rest->end.message();
  EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
}

TEST_P(RelayCopyTest, TlsStreamCutWithoutClosureAlertEndsTheWholeRelay) {
  if (!tls()) GTEST_SKIP() << "plain TCP has no closure alert; its FIN is the half-close";
  for (bool cut_requester : {true, false}) {
    SCOPED_TRACE(cut_requester ? "requester cuts" : "joiner cuts");
    auto pair = open_pair();
    ClientStream& cut = cut_requester ? pair->requester : pair->joiner;
    const int cut_fd = cut_requester ? pair->requester_fd : pair->joiner_fd;
    ClientStream& left = cut_requester ? pair->joiner : pair->requester;
    const std::string sent_before = random_bytes(3000, 8);
    auto at_left_future = spawn(receive_until_end(left));
    auto at_cut_future = spawn(receive_until_end(cut));
    auto sent = spawn(send_bytes(cut, sent_before, false));
    EXPECT_TRUE(done_within(sent));
    // A TCP FIN with no closure alert before it.
    on_clients([cut_fd] { ::shutdown(cut_fd, SHUT_WR); });

    // What came before the cut was authenticated and is delivered; then the
    // other side's connection is closed with no closure alert: to it, a cut too.
    auto at_left = get_within(at_left_future);
    ASSERT_TRUE(at_left) << "the other side was not closed";
    EXPECT_TRUE(at_left->data == sent_before) << "got " << at_left->data.size() << " bytes";
    EXPECT_TRUE(at_left->end == asio::ssl::error::stream_truncated || at_left->end == asio::error::connection_reset)
        << at_left->end.message();
    // The relay does not carry on the other direction: the cutting side is closed too.
    auto at_cut = get_within(at_cut_future);
    ASSERT_TRUE(at_cut);
    EXPECT_NE(at_cut->end, asio::error::eof) << at_cut->end.message();
    EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
  }
}

TEST_P(RelayCopyTest, ResetOfOneSideClosesTheOtherAtOnce) {
  for (bool reset_requester : {true, false}) {
    SCOPED_TRACE(reset_requester ? "requester resets" : "joiner resets");
    auto pair = open_pair();
    ClientStream& gone = reset_requester ? pair->requester : pair->joiner;
    ClientStream& left = reset_requester ? pair->joiner : pair->requester;
    // Some traffic first, so the relay is in full swing in both directions.
    auto warm_received = spawn(receive_exactly(left, 1000));
    const std::string warm = random_bytes(1000, 7);
    auto warm_sent = spawn(send_bytes(gone, warm, false));
    EXPECT_TRUE(done_within(warm_sent));
    auto warm_got = get_within(warm_received);
    ASSERT_TRUE(warm_got);
    EXPECT_EQ(*warm_got, warm);

    // The side left behind sends nothing: only the failing direction can end
    // the relay, by cancelling the idle one.
    auto left_received = spawn(receive_until_end(left));
    reset(gone);
    auto at_left = get_within(left_received, 2s);
    ASSERT_TRUE(at_left) << "the other side was not closed";
    EXPECT_TRUE(at_left->data.empty());
    // Closed without a half-close: no clean end reaches the side left behind on TLS.
    if (tls()) {
      EXPECT_NE(at_left->end, asio::error::eof) << at_left->end.message();
    } else {
      EXPECT_TRUE(at_left->end == asio::error::eof || at_left->end == asio::error::connection_reset)
          << at_left->end.message();
    }
    EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayCopyTest, testing::Values(Mode::plain, Mode::tls12, Mode::tls13), mode_name);

}  // namespace
}  // namespace zantvelk
