#include "server/relay/relay_copy.hpp"

#include <atomic>
#include <sys/resource.h>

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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace zantvelk {
namespace {

namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto use_result = asio::as_tuple(asio::use_awaitable);
constexpr auto WAIT_LIMIT = 5s;

enum class Mode { plain, tls12, tls13 };

// How many descriptors beyond its two sockets the relay may take, which picks
// its way of copying: all it wants (plain: splice through pipes; TLS: sessions
// on their own sockets), enough for its epoll sets only (plain: recv/send), or
// none (through the reactor).
enum class Budget { full, no_pipes, none };

struct Setup {
  Mode mode;
  Budget budget;
};

std::string setup_name(const testing::TestParamInfo<Setup>& info) {
  std::string name = info.param.mode == Mode::plain ? "Plain" : info.param.mode == Mode::tls12 ? "Tls12" : "Tls13";
  switch (info.param.budget) {
    case Budget::full: return name + (info.param.mode == Mode::plain ? "Splice" : "Direct");
    case Budget::no_pipes: return name + "RecvSend";
    case Budget::none: return name + "Reactor";
  }
  return name;
}

// Descriptors of this process whose link starts with `prefix`, e.g. "pipe:".
int count_descriptors(const std::string& prefix) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind(prefix, 0) == 0) ++count;
  }
  return count;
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

void pin_version(ssl::context& context, Mode mode) {
  const int version = mode == Mode::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION;
  SSL_CTX_set_min_proto_version(context.native_handle(), version);
  SSL_CTX_set_max_proto_version(context.native_handle(), version);
}

// What one client end of a relayed connection saw until its input ended.
struct Received {
  std::string data;
  error_code end;  // eof (or TLS truncation) for a clean end, else the error
};

awaitable<void> send_bytes(ClientStream& stream, std::string data, bool then_shut_down) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data), use_result);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
  if (then_shut_down) {
    auto [shut_ec] = co_await stream.async_shutdown_send(use_result);
    EXPECT_FALSE(shut_ec) << shut_ec.message();
  }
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

bool is_clean_end(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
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

// The two client ends of one relay, with the relay running between the two
// server ends on its own strand.
struct RelayedPair {
  ClientStream requester;
  ClientStream joiner;
  std::shared_ptr<std::atomic<bool>> relay_done = std::make_shared<std::atomic<bool>>(false);
};

// Stands in for the requester's session: optionally reads a first message of
// `prefix` bytes (as the framing would), then relays.
awaitable<void> run_relay(ClientStream requester, ClientStream joiner, std::size_t prefix,
                          std::string expected_prefix) {
  if (prefix > 0) {
    std::string got(prefix, '\0');
    auto [ec, n] = co_await asio::async_read(requester, asio::buffer(got), use_result);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, expected_prefix);
  }
  co_await relay_streams(requester, joiner);
}

class RelayCopyTest : public testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
    // The budget is what the open-file limit leaves above the descriptors
    // kept for sockets.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved_limit_), 0);
    const rlim_t extra = budget() == Budget::full ? 64 : budget() == Budget::no_pipes ? 5 : 1;
    rlimit limit = saved_limit_;
    limit.rlim_cur = RELAY_RESERVED_DESCRIPTORS + extra;
    if (limit.rlim_cur > limit.rlim_max) GTEST_SKIP() << "open-file limit too low to pick the budget";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    limit_changed_ = true;

    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    if (tls()) {
      const auto& identity = TestIdentity::get();
      server_tls_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      SSL_CTX_use_certificate(server_tls_->native_handle(), identity.certificate);
      SSL_CTX_use_PrivateKey(server_tls_->native_handle(), identity.key);
      pin_version(*server_tls_, mode());
      client_tls_ = std::make_unique<ssl::context>(ssl::context::tls_client);
      client_tls_->set_verify_mode(ssl::verify_none);
      pin_version(*client_tls_, mode());
    }
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Closing the client ends lets any relay still running end on its own.
    for (auto& pair : pairs_) {
      for (auto* end : {&pair->requester, &pair->joiner}) {
        asio::post(end->get_executor(), asio::use_future([end] { end->close(); })).wait();
      }
      EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    if (limit_changed_) setrlimit(RLIMIT_NOFILE, &saved_limit_);
  }

  Mode mode() const { return GetParam().mode; }
  Budget budget() const { return GetParam().budget; }
  bool tls() const { return mode() != Mode::plain; }

  // Connects one client, accepts its server end and, with TLS, completes both
  // handshakes. Client ends run on their own strand.
  std::pair<ClientStream, ClientStream> connect() {
    tcp::socket client(asio::make_strand(io_));
    client.connect(acceptor_.local_endpoint());
    tcp::socket server = acceptor_.accept(io_);
    server.set_option(tcp::no_delay(true));
    if (!tls()) return {ClientStream(std::move(client)), ClientStream(std::move(server))};
    ClientStream::TlsStream client_tls(std::move(client), *client_tls_);
    ClientStream::TlsStream server_tls(std::move(server), *server_tls_);
    auto server_done = server_tls.async_handshake(ssl::stream_base::server, asio::use_future);
    auto client_done = client_tls.async_handshake(ssl::stream_base::client, asio::use_future);
    EXPECT_TRUE(done_within(server_done));
    EXPECT_TRUE(done_within(client_done));
    return {ClientStream(std::move(client_tls)), ClientStream(std::move(server_tls))};
  }

  // `early` is sent by the requester before the relay starts, in pieces of at
  // most `piece` bytes (one TLS record each), and its first `prefix` bytes are
  // consumed by the session before relaying.
  std::shared_ptr<RelayedPair> open_pair(const std::string& early = {}, std::size_t prefix = 0,
                                         std::size_t piece = SIZE_MAX) {
    auto [requester, requester_server] = connect();
    auto [joiner, joiner_server] = connect();
    auto pair = std::make_shared<RelayedPair>(RelayedPair{std::move(requester), std::move(joiner)});
    pairs_.push_back(pair);
    for (std::size_t at = 0; at < early.size(); at += piece) {
      auto sent = spawn(pair->requester, send_bytes(pair->requester, early.substr(at, piece), false));
      EXPECT_TRUE(done_within(sent));
    }
    if (!early.empty()) {
      // Wait until they sit in the server end's receive queue.
      EXPECT_TRUE(wait_until([&] { return requester_server.tcp().available() >= early.size(); }));
    }
    asio::co_spawn(asio::make_strand(io_),
                   run_relay(std::move(requester_server), std::move(joiner_server), prefix,
                             early.substr(0, prefix)),
                   [done = pair->relay_done](std::exception_ptr ex) {
                     EXPECT_FALSE(ex);
                     *done = true;
                   });
    return pair;
  }

  // Runs a client coroutine on that client's strand.
  template <class T>
  std::future<T> spawn(ClientStream& end, awaitable<T> task) {
    return asio::co_spawn(end.get_executor(), std::move(task), asio::use_future);
  }

  // Resets a client end: SO_LINGER 0 makes close() send RST.
  void reset(ClientStream& end) {
    asio::post(end.get_executor(), asio::use_future([&end] {
                 end.tcp().set_option(tcp::socket::linger(true, 0));
                 end.close();
               }))
        .wait();
  }

  asio::io_context io_{4};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  tcp::acceptor acceptor_{io_};
  std::unique_ptr<ssl::context> server_tls_;
  std::unique_ptr<ssl::context> client_tls_;
  std::vector<std::shared_ptr<RelayedPair>> pairs_;
  rlimit saved_limit_{};
  bool limit_changed_ = false;
};

TEST_P(RelayCopyTest, CopiesBothWaysIntactAndInOrder) {
  auto pair = open_pair();
  const std::string up = random_bytes(100'000, 1);
  const std::string down = random_bytes(100'000, 2);
  auto up_received = spawn(pair->joiner, receive_until_end(pair->joiner));
  auto down_received = spawn(pair->requester, receive_until_end(pair->requester));
  auto up_sent = spawn(pair->requester, send_bytes(pair->requester, up, true));
  auto down_sent = spawn(pair->joiner, send_bytes(pair->joiner, down, true));

  EXPECT_TRUE(done_within(up_sent));
  EXPECT_TRUE(done_within(down_sent));
  auto at_joiner = get_within(up_received);
  auto at_requester = get_within(down_received);
  ASSERT_TRUE(at_joiner && at_requester);
  EXPECT_TRUE(at_joiner->data == up) << "joiner got " << at_joiner->data.size() << " bytes";
  EXPECT_TRUE(at_requester->data == down) << "requester got " << at_requester->data.size() << " bytes";
  EXPECT_EQ(at_joiner->end, asio::error::eof) << at_joiner->end.message();
  EXPECT_EQ(at_requester->end, asio::error::eof) << at_requester->end.message();
  EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
}

TEST_P(RelayCopyTest, BytesSentBeforeTheRelayStartsArriveFirst) {
  // The session has read a 5-byte first message; what followed it stays in the
  // connection and goes first. With TLS it sits in three places by then: the
  // rest of the first record decrypted inside the session, the next records
  // read from the socket but not yet decrypted, and the socket itself.
  const std::string early = random_bytes(3005, 3);
  const std::string later = random_bytes(20'000, 4);
  auto pair = open_pair(early, 5, 1005);
  auto received = spawn(pair->joiner, receive_until_end(pair->joiner));
  auto sent = spawn(pair->requester, send_bytes(pair->requester, later, true));
  EXPECT_TRUE(done_within(sent));
  auto at_joiner = get_within(received);
  ASSERT_TRUE(at_joiner);
  EXPECT_TRUE(at_joiner->data == early.substr(5) + later)
      << "joiner got " << at_joiner->data.size() << " bytes";
}

TEST_P(RelayCopyTest, HalfCloseLeavesTheOtherDirectionOpen) {
  enum class HalfClose { shutdown_send, bare_tcp_fin };
  for (auto how : {HalfClose::shutdown_send, HalfClose::bare_tcp_fin}) {
    // Plain TCP has only the one way to half-close.
    if (how == HalfClose::bare_tcp_fin && !tls()) continue;
    SCOPED_TRACE(how == HalfClose::shutdown_send ? "shutdown of the sending half"
                                                 : "TCP FIN without a TLS closure alert");
    auto pair = open_pair();
    const std::string up = random_bytes(3000, 5);
    const std::string down = random_bytes(50'000, 6);

    auto at_joiner_future = spawn(pair->joiner, receive_until_end(pair->joiner));
    auto up_sent = spawn(pair->requester, send_bytes(pair->requester, up, how == HalfClose::shutdown_send));
    EXPECT_TRUE(done_within(up_sent));
    if (how == HalfClose::bare_tcp_fin) {
      asio::post(pair->requester.get_executor(), asio::use_future([&] {
                   pair->requester.tcp().shutdown(tcp::socket::shutdown_send);
                 }))
          .wait();
    }
    // The joiner sees a clean end of stream: a FIN, or on TLS the closure alert.
    auto at_joiner = get_within(at_joiner_future);
    ASSERT_TRUE(at_joiner);
    EXPECT_TRUE(at_joiner->data == up);
    EXPECT_EQ(at_joiner->end, asio::error::eof) << at_joiner->end.message();
    EXPECT_FALSE(pair->relay_done->load());

    // ...and can still send, which reaches the requester.
    auto at_requester_future = spawn(pair->requester, receive_until_end(pair->requester));
    auto down_sent = spawn(pair->joiner, send_bytes(pair->joiner, down, false));
    EXPECT_TRUE(done_within(down_sent));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pair->relay_done->load()) << "relay ended while the joiner could still send";

    auto down_shut = spawn(pair->joiner, [](ClientStream& s) -> awaitable<void> {
      auto [ec] = co_await s.async_shutdown_send(use_result);
      EXPECT_FALSE(ec) << ec.message();
    }(pair->joiner));
    EXPECT_TRUE(done_within(down_shut));
    auto at_requester = get_within(at_requester_future);
    ASSERT_TRUE(at_requester);
    EXPECT_TRUE(at_requester->data == down) << "requester got " << at_requester->data.size() << " bytes";
    EXPECT_EQ(at_requester->end, asio::error::eof) << at_requester->end.message();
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
    auto warm_received = spawn(left, [](ClientStream& s) -> awaitable<std::string> {
      std::string got(1000, '\0');
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), use_result);
      EXPECT_FALSE(ec) << ec.message();
      co_return got;
    }(left));
    const std::string warm = random_bytes(1000, 7);
    auto warm_sent = spawn(gone, send_bytes(gone, warm, false));
    EXPECT_TRUE(done_within(warm_sent));
    auto warm_got = get_within(warm_received);
    ASSERT_TRUE(warm_got);
    EXPECT_EQ(*warm_got, warm);

    // The side left behind sends nothing: only the failing direction can end
    // the relay, by cancelling the idle one.
    auto left_received = spawn(left, receive_until_end(left));
    reset(gone);
    auto at_left = get_within(left_received, 2s);
    ASSERT_TRUE(at_left) << "the other side was not closed";
    EXPECT_TRUE(at_left->data.empty());
    EXPECT_TRUE(is_clean_end(at_left->end) || at_left->end == asio::error::connection_reset)
        << at_left->end.message();
    EXPECT_TRUE(wait_until([&] { return pair->relay_done->load(); }));
  }
}

TEST_P(RelayCopyTest, TakesTheDescriptorsItsBudgetAllows) {
  const int pipes_before = count_descriptors("pipe:");
  const int epolls_before = count_descriptors("anon_inode:[eventpoll]");
  auto pair = open_pair();
  // One exchange proves the relay is running.
  auto received = spawn(pair->joiner, [](ClientStream& s) -> awaitable<std::string> {
    std::string got(10, '\0');
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), use_result);
    EXPECT_FALSE(ec) << ec.message();
    co_return got;
  }(pair->joiner));
  auto sent = spawn(pair->requester, send_bytes(pair->requester, "0123456789", false));
  EXPECT_TRUE(done_within(sent));
  EXPECT_EQ(get_within(received), std::optional<std::string>("0123456789"));

  const bool splices = budget() == Budget::full && !tls();
  const bool own_descriptors = budget() != Budget::none;
  EXPECT_EQ(count_descriptors("pipe:") - pipes_before, splices ? 4 : 0);
  EXPECT_EQ(count_descriptors("anon_inode:[eventpoll]") - epolls_before, own_descriptors ? 2 : 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, RelayCopyTest,
                         testing::Values(Setup{Mode::plain, Budget::full}, Setup{Mode::plain, Budget::no_pipes},
                                         Setup{Mode::plain, Budget::none}, Setup{Mode::tls12, Budget::full},
                                         Setup{Mode::tls13, Budget::full}, Setup{Mode::tls12, Budget::none},
                                         Setup{Mode::tls13, Budget::none}),
                         setup_name);

}  // namespace
}  // namespace zantvelk
