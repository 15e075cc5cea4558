#pragma once
// A nats-server with JetStream for tests: loopback only, on a free port, with
// its store in a temporary directory. It can be stopped and started again on
// the same port and store, as a real outage would look to its clients.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk::test {

class NatsServer {
 public:
  NatsServer();  // started and ready, or started() is false
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool started() const { return ready_; }
  const std::string& start_error() const { return error_; }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }

  // SIGKILL, then wait until the port refuses connections.
  void stop();
  // Again on the same port and store; true once it accepts connections.
  bool start();

 private:
  TempDir store_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
  std::string error_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace zantvelk::test
