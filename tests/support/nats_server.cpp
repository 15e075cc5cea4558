/*
 * Runs nats-server as a child process and decides by TCP probes whether it is up or down. The
 * constructor picks a port once and calls start(); later stop() and start() calls reuse that port
 * and store_, so clients can reconnect to the same address.
 */
#include "tests/support/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace zantvelk::test {

namespace {

using Clock = std::chrono::steady_clock;

bool accepts_connections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Prefers the two fixed locations and otherwise hands the bare name to Process.
std::string nats_server_program() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "nats-server";
}

}  // namespace

std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  // The port in a is 0, so the kernel picks a free one and getsockname reads it back. Any failure
  // returns 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// The result of start() is not raised here; callers check started() and start_error().
NatsServer::NatsServer() {
  port_ = free_loopback_port();
  start();
}

// Runs before the members are destroyed, so the server is killed while its store directory still
// exists.
NatsServer::~NatsServer() { stop(); }

// Stops any earlier process first, since the new one needs the same port. After a timeout the
// process stays in process_ until stop().
bool NatsServer::start() {
  stop();
  process_ = std::make_unique<Process>(
      nats_server_program(),
      std::vector<std::string>{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                               store_.path().string()},
      clean_environment());
  if (!process_->started()) {
    error_ = process_->start_error();
    return false;
  }
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (accepts_connections(port_)) {
      ready_ = true;
      return true;
    }
    // Doubles as the pause between probes: up to 20 ms, cut short when the process exits.
    if (process_->wait_exit(20ms)) break;  // it gave up (port taken, bad flag)
  }
  error_ = "nats-server did not come up: " + process_->err();
  return false;
}

void NatsServer::stop() {
  ready_ = false;
  if (!process_) return;
  process_->kill();
  process_.reset();
  // The wait is bounded: after 5 s it returns even if something still accepts on the port. Without
  // a process the method has already returned.
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && accepts_connections(port_)) std::this_thread::sleep_for(10ms);
}

}  // namespace zantvelk::test
