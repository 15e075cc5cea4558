// `online` run from the client library with a short back-off, so that what takes
// seconds with the real pauses takes milliseconds here: after a server restart
// it is back within the cap, and after each refusal it stops or goes on as its
// documentation says.

#include "tools/velk_presence.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "proto/packet.hpp"
#include "proto/refusals.hpp"
#include "tests/support/identity_files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tools/server_process.hpp"

namespace zantvelk::velk {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket on 127.0.0.1; port 0 picks one. SO_REUSEADDR lets the port
// be listened on again while connections it accepted linger in TIME_WAIT.
int listen_on(std::uint16_t port, std::uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (bound != nullptr) *bound = ntohs(a.sin_port);
  return fd;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A fixed front port for a server that is restarted on another port: the server
// refuses an address reuse, so a restarted one cannot bind the port its killed
// predecessor left connections in TIME_WAIT on. Down, the front listens on
// nothing (a client sees "connection refused"); up, it forwards each connection
// to the server.
class TcpForwarder {
 public:
  explicit TcpForwarder(std::uint16_t target) : target_(target) {
    listener_ = listen_on(0, &port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~TcpForwarder() {
    stop_ = true;
    thread_.join();
    close_all();
  }
  std::uint16_t port() const { return port_; }
  void go_down() { request(0); }
  void come_up(std::uint16_t target) { request(target); }

 private:
  void request(std::uint16_t target) {
    std::unique_lock lock(mutex_);
    wanted_ = target;
    const int generation = ++requested_;
    applied_cv_.wait_for(lock, 5s, [&] { return applied_ == generation; });
  }

  void close_all() {
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    for (auto& [a, b] : pairs_) {
      ::close(a);
      ::close(b);
    }
    pairs_.clear();
  }

  void apply_requests() {
    std::lock_guard lock(mutex_);
    if (applied_ == requested_) return;
    target_ = wanted_;
    if (target_ == 0) {
      close_all();
    } else if (listener_ < 0) {
      listener_ = listen_on(port_, nullptr);
    }
    applied_ = requested_;
    applied_cv_.notify_all();
  }

  void accept_one() {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);  // as a server gone away would
      return;
    }
    pairs_.emplace_back(client, server);
  }

  void loop() {
    const auto end = Clock::now() + 120s;
    char buf[16384];
    while (!stop_ && Clock::now() < end) {
      apply_requests();
      std::vector<pollfd> fds;
      if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
      for (auto& [a, b] : pairs_) {
        fds.push_back({a, POLLIN, 0});
        fds.push_back({b, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      std::size_t i = 0;
      if (listener_ >= 0 && (fds[i++].revents & POLLIN) != 0) accept_one();
      // A pair accepted just now is at the end and was not polled.
      const std::size_t polled = (fds.size() - i) / 2;
      for (std::size_t p = 0; p < polled; ++p, i += 2) {
        auto& [a, b] = pairs_[p];
        bool broken = false;
        for (auto [from, to, revents] : {std::tuple{a, b, fds[i].revents}, std::tuple{b, a, fds[i + 1].revents}}) {
          if (broken || revents == 0) continue;
          ssize_t n = ::read(from, buf, sizeof buf);
          broken = n <= 0 || !write_all(to, buf, static_cast<std::size_t>(n));
        }
        if (broken) {
          ::close(a);
          ::close(b);
          a = b = -1;
        }
      }
      std::erase_if(pairs_, [](const auto& p) { return p.first < 0; });
    }
  }

  std::mutex mutex_;
  std::condition_variable applied_cv_;
  std::uint16_t wanted_ = 0;
  int requested_ = 0;
  int applied_ = 0;

  // Owned by the loop thread (and by the destructor after it has joined).
  std::uint16_t target_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::pair<int, int>> pairs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers every Register with one refusal and closes, counting
// the connections it served.
class Refuser {
 public:
  explicit Refuser(std::string text) : text_(std::move(text)) {
    fd_ = listen_on(0, &port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~Refuser() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_.load(); }

 private:
  void loop() {
    const Packet refusal{msg::ServerError{text_}};
    auto body = encode_packet(refusal);
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body->size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
    frame.append(body->begin(), body->end());
    const auto end = Clock::now() + 60s;
    while (!stop_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before the answer goes: a client that exits on it may be seen
      // to have exited before this thread runs again.
      served_.fetch_add(1);
      // The Register arrives in one piece on loopback; its content does not matter.
      pollfd q{c, POLLIN, 0};
      char buf[4096];
      if (::poll(&q, 1, 2000) == 1 && ::read(c, buf, sizeof buf) > 0) write_all(c, frame.data(), frame.size());
      ::close(c);
    }
  }

  std::string text_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// run_online on a thread of its own, its event lines and notices collected.
class OnlineRun {
 public:
  struct Options {
    TlsSettings tls;
    std::optional<VelkIdentity> identity;  // absent: a fresh key
    std::chrono::milliseconds keepalive_interval = std::chrono::seconds(30);
    std::chrono::milliseconds self_check_interval = std::chrono::minutes(5);
  };

  OnlineRun(std::uint16_t port, BackoffPolicy backoff) : OnlineRun(port, backoff, Options{}) {}
  OnlineRun(std::uint16_t port, BackoffPolicy backoff, Options options) {
    if (options.identity) {
      identity_.emplace(*options.identity);
    } else {
      auto id = VelkIdentity::generate();
      EXPECT_TRUE(id.has_value());
      identity_.emplace(std::move(*id));
    }
    auto dialer = ServerDialer::create(HostPort{"127.0.0.1", port}, options.tls, 2s);
    EXPECT_TRUE(dialer.has_value());
    dialer_ = *dialer;
    settings_.backoff = backoff;
    settings_.keepalive_interval = options.keepalive_interval;
    settings_.self_check_interval = options.self_check_interval;
    settings_.on_event = [this](std::string_view line) { add(lines_, line); };
    settings_.on_notice = [this](std::string_view line) { add(notices_, line); };
    asio::co_spawn(io_, run_online(dialer_, *identity_, settings_), [this](std::exception_ptr e, int code) {
      std::lock_guard lock(mutex_);
      exit_code_ = e ? -1 : code;
      cv_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OnlineRun() {
    io_.stop();
    thread_.join();
  }

  const VelkIdentity& identity() const { return *identity_; }

  // Waits until `count` event lines start with `prefix`, or the run ends.
  bool wait_for(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return starting_locked(lines_, prefix).size() >= count; });
  }
  // The same for notices.
  bool wait_for_notice(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return starting_locked(notices_, prefix).size() >= count; });
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [&] { return exit_code_.has_value(); });
    return exit_code_;
  }
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return starting_locked(lines_, prefix);
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

 private:
  void add(std::vector<std::string>& to, std::string_view line) {
    std::lock_guard lock(mutex_);
    to.emplace_back(line);
    cv_.notify_all();
  }
  static std::vector<std::string> starting_locked(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
      if (line.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }

  std::optional<VelkIdentity> identity_;
  std::shared_ptr<const ServerDialer> dialer_;
  PresenceSettings settings_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<std::string> notices_;
  std::optional<int> exit_code_;
  asio::io_context io_{1};  // after what the run refers to, so it goes first
  std::thread thread_;
};

// How the in-test server below ends each registered session.
enum class Ending {
  Fin,             // plain: close, a clean TCP end
  Reset,           // plain: close with a reset
  TlsClosureAlert, // TLS: close_notify, then close
  TlsCut,          // TLS: close without an alert
};

// A server that answers a PresenceQuery with an empty reply and a Register with
// RegisterAck, then ends that session as `ending` says; counts the sessions it
// ended so. TLS with the given identity for the TLS endings.
class SessionEnder {
 public:
  SessionEnder(Ending ending, const test::KeyAndCertificate* identity) : ending_(ending) {
    if (identity != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, identity->cert_pem.c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, identity->key_pem.c_str(), SSL_FILETYPE_PEM), 1);
    }
    fd_ = listen_on(0, &port_);
    thread_ = std::thread([this] { loop(); });
  }
  ~SessionEnder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  int ended() const { return ended_.load(); }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool read(void* data, std::size_t n) {
      auto* p = static_cast<char*>(data);
      while (n > 0) {
        const int got = ssl ? SSL_read(ssl, p, static_cast<int>(n)) : static_cast<int>(::read(fd, p, n));
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
      }
      return true;
    }
    bool write(const std::string& bytes) {
      if (ssl) return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
      return write_all(fd, bytes.data(), bytes.size());
    }
  };

  static std::string frame_of(const Packet& packet) {
    auto body = encode_packet(packet);
    std::string frame(4, '\0');
    const auto n = static_cast<std::uint32_t>(body->size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (24 - 8 * i));
    frame.append(body->begin(), body->end());
    return frame;
  }

  void serve(Conn& c) {
    unsigned char prefix[4];
    if (!c.read(prefix, 4)) return;
    const std::uint32_t n = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                            std::uint32_t{prefix[2]} << 8 | prefix[3];
    if (n > 4096) return;
    std::vector<std::uint8_t> body(n);
    if (!c.read(body.data(), n)) return;
    auto packet = decode_packet(body);
    if (!packet) return;
    if (std::holds_alternative<msg::PresenceQuery>(*packet)) {
      const Packet reply{msg::PresenceReply{}};
      c.write(frame_of(reply));
      return;
    }
    if (!std::holds_alternative<msg::Register>(*packet)) return;
    const Packet ack{msg::RegisterAck{true}};
    if (!c.write(frame_of(ack))) return;
    switch (ending_) {
      case Ending::Reset: {
        const linger abort{1, 0};
        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        break;
      }
      case Ending::TlsClosureAlert:
        SSL_shutdown(c.ssl);  // sends the alert; does not wait for the client's
        break;
      case Ending::Fin:
      case Ending::TlsCut:
        break;  // the close below is all
    }
    ended_.fetch_add(1);
  }

  void loop() {
    const auto end = Clock::now() + 60s;
    while (!stop_ && Clock::now() < end) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) != 1) continue;
      Conn c;
      c.fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c.fd < 0) continue;
      // Every blocking call below is bounded.
      const timeval limit{5, 0};
      ::setsockopt(c.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(c.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (ctx_ != nullptr) {
        c.ssl = SSL_new(ctx_);
        SSL_set_fd(c.ssl, c.fd);
        if (SSL_accept(c.ssl) == 1) serve(c);
        SSL_free(c.ssl);  // sends nothing
      } else {
        serve(c);
      }
      ::close(c.fd);
    }
  }

  Ending ending_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

// The pause an "error: ..." line announces, in milliseconds.
long pause_ms(const std::string& line) {
  static const std::regex PAUSE(R"(; (?:retrying|reconnecting) in ([0-9]+(?:\.[0-9])?) s$)");
  std::smatch m;
  if (!std::regex_search(line, m, PAUSE)) return -1;
  return std::lround(std::stod(m[1]) * 1000);
}

TEST(Online, IsBackWithinTheCapAfterTheServerRestarts) {
  const BackoffPolicy backoff{50ms, 300ms, 0.5};
  test::ServerProcess first;
  ASSERT_TRUE(first.ok()) << first.banner();
  TcpForwarder front(first.port());
  OnlineRun run(front.port(), backoff);
  ASSERT_TRUE(run.wait_for("registered ", 1, 10s));

  first.kill();
  front.go_down();
  // Down for long enough that the uncapped steps (50, 100, 200, 400, 800 ms...)
  // would have passed the cap several times over.
  ASSERT_TRUE(run.wait_for("error: ", 8, 20s));
  test::ServerProcess second;
  ASSERT_TRUE(second.ok()) << second.banner();
  const auto up = Clock::now();
  front.come_up(second.port());
  ASSERT_TRUE(run.wait_for("registered ", 2, 10s));
  const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - up);
  // One pause of at most the cap, then one dial and registration over loopback.
  EXPECT_LT(back, backoff.cap + 700ms) << back.count() << " ms";
  std::printf("back %lld ms after the server came up (cap %lld ms)\n", static_cast<long long>(back.count()),
              static_cast<long long>(backoff.cap.count()));

  // The server's kernel ended the session with a clean TCP end, as a planned
  // stop does: one notice, then the retries as errors.
  const auto notices = run.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_TRUE(std::regex_match(notices.front(), std::regex("server is restarting; reconnecting in .*")))
      << notices.front();
  EXPECT_GE(pause_ms(notices.front()), 0);
  EXPECT_LE(pause_ms(notices.front()), 300);
  const auto errors = run.starting("error: ");
  for (const auto& line : errors) {
    SCOPED_TRACE(line);
    EXPECT_GE(pause_ms(line), 0);
    EXPECT_LE(pause_ms(line), 300);
  }
  EXPECT_FALSE(run.wait_exit(0ms).has_value());
}

TEST(Online, StopsOnlyOnRefusalsThatRetryingCannotChange) {
  struct Case {
    std::string_view text;
    std::optional<ExitCode> gives_up_with;  // nothing: tried again
  };
  const std::vector<Case> cases = {
      {refusal::INVALID_RELAY_KEY, ExitCode::InvalidRelayKey},
      {refusal::INVALID_OWNERSHIP_SIGNATURE, ExitCode::InvalidOwnershipSignature},
      {refusal::UNEXPECTED_INITIAL_MESSAGE, ExitCode::UnexpectedInitialMessage},
      // The clock may still be setting itself after boot.
      {refusal::TIMESTAMP_REQUIRED, std::nullopt},
      // The session holding the ID may end.
      {refusal::ID_HELD_BY_OTHER_KEY, std::nullopt},
      // A text this client does not know may come from a newer server's passing state.
      {"server busy", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Refuser server{std::string(c.text)};
    OnlineRun run(server.port(), BackoffPolicy{10ms, 20ms, 0.5});
    if (c.gives_up_with) {
      EXPECT_EQ(run.wait_exit(5s), to_int(*c.gives_up_with));
      EXPECT_EQ(server.served(), 1);
      EXPECT_TRUE(run.starting("error: ").empty());
    } else {
      ASSERT_TRUE(run.wait_for("error: server refused: " + std::string(c.text) + "; retrying in ", 3, 5s));
      EXPECT_GE(server.served(), 3);
      EXPECT_FALSE(run.wait_exit(0ms).has_value());
    }
  }
}

// A planned stop ends the session cleanly (a TCP end on plain connections, a
// closure alert on TLS): one notice and the usual pause, no error. A cut (a
// reset, or a TLS stream ended without the alert) stays an error. Either way
// the client registers again.
TEST(Online, TellsAPlannedStopFromACut) {
  test::TempDir dir;
  auto identity = test::make_certificate(dir.path().string(), "localhost");
  ASSERT_TRUE(identity);
  struct Case {
    std::string name;
    Ending ending;
    bool tls;
    std::string error;  // empty: a planned stop
  };
  const std::vector<Case> cases = {
      {"plain end", Ending::Fin, false, ""},
      {"closure alert", Ending::TlsClosureAlert, true, ""},
      {"plain reset", Ending::Reset, false, "connection lost: Connection reset by peer"},
      {"TLS cut", Ending::TlsCut, true, "connection lost: stream truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnder server(c.ending, c.tls ? &*identity : nullptr);
    OnlineRun::Options options;
    options.tls.enabled = c.tls;
    options.tls.insecure = c.tls;
    OnlineRun run(server.port(), BackoffPolicy{10ms, 20ms, 0.5}, options);
    ASSERT_TRUE(run.wait_for("registered ", 3, 10s));
    EXPECT_GE(server.ended(), 2);
    if (c.error.empty()) {
      ASSERT_TRUE(run.wait_for_notice("server is restarting; reconnecting in ", 2, 5s));
      for (const auto& notice : run.notices()) {
        EXPECT_TRUE(std::regex_match(notice, std::regex("server is restarting; reconnecting in 0\\.0 s"))) << notice;
      }
      EXPECT_TRUE(run.starting("error: ").empty()) << run.starting("error: ").front();
    } else {
      ASSERT_TRUE(run.wait_for("error: " + c.error + "; reconnecting in ", 2, 5s));
      EXPECT_TRUE(run.notices().empty()) << run.notices().front();
    }
    EXPECT_FALSE(run.wait_exit(0ms).has_value());
  }
}

// A copy of the key registered elsewhere takes the ID; the server tells the
// session it replaced nothing. The copy is warned as it starts; the original's
// checks of its own ID find it online (the copy's) and change nothing, and once
// the copy has gone, they find it offline and the original registers again.
TEST(Online, ARegistrationTakenOverByACopyReturnsOnceTheCopyHasGone) {
  test::ServerProcess server;
  ASSERT_TRUE(server.ok()) << server.banner();
  const BackoffPolicy backoff{10ms, 20ms, 0.5};
  OnlineRun::Options options;
  options.self_check_interval = 100ms;
  options.keepalive_interval = 1s;
  OnlineRun original(server.port(), backoff, options);
  ASSERT_TRUE(original.wait_for("registered ", 1, 10s));
  const std::string id = std::to_string(original.identity().velk_id());
  options.identity = original.identity();
  {
    OnlineRun copy(server.port(), backoff, options);
    ASSERT_TRUE(copy.wait_for("registered ", 1, 10s));
    const auto warned = copy.notices();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].rfind("warning: Velk ID " + id + " is online already in another session (", 0), 0u)
        << warned[0];
    // Several checks' worth: the original stays as it is.
    EXPECT_FALSE(original.wait_for("registered ", 2, 700ms));
    EXPECT_TRUE(original.starting("error: ").empty()) << original.starting("error: ").front();
  }
  ASSERT_TRUE(original.wait_for("error: the server reports " + id +
                                    " offline although this session is open (replaced by another registration of "
                                    "this key?); reconnecting in ",
                                1, 10s))
      << (original.starting("error: ").empty() ? "" : original.starting("error: ").front());
  ASSERT_TRUE(original.wait_for("registered " + id + " with ", 2, 10s));
  EXPECT_TRUE(original.notices().empty()) << original.notices().front();
}

}  // namespace
}  // namespace zantvelk::velk
