#pragma once
// The real server binary on a loopback address, for the client's tests: started
// with a port of its own choosing (or a given one) and read back from its banner.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zantvelk::test {

class ServerProcess {
 public:
  // `extra_env`: "NAME=value" entries on top of the clean environment.
  explicit ServerProcess(std::vector<std::string> extra_args = {}, std::uint16_t port = 0,
                         const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto env = clean_environment();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    process_ = std::make_unique<Process>(ZV_SERVER_BIN, args, env);
    auto banner = process_->wait_for_stdout_line(std::chrono::seconds(10));
    if (!banner) return;
    banner_ = *banner;
    static const std::regex SHAPE(R"(^zantvelk-server listening on 127\.0\.0\.1:(\d+) \| .*)");
    std::smatch m;
    if (std::regex_match(banner_, m, SHAPE)) port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  bool ok() const { return port_ != 0; }
  const std::string& banner() const { return banner_; }
  std::string err() { return process_->err(); }
  bool udp() const { return banner_.find("TCP+UDP") != std::string::npos; }
  std::uint16_t port() const { return port_; }
  std::string address(const std::string& host = "127.0.0.1") const { return host + ":" + std::to_string(port_); }
  void kill() { process_->kill(); }
  // SIGTERM: with ZANTVELK_GRACE set, a planned stop.
  void terminate() {
    // Only while it runs: once reaped, its pid may be another process's.
    if (process_->pid() > 0 && !process_->wait_exit(std::chrono::milliseconds(0))) ::kill(process_->pid(), SIGTERM);
  }
  std::optional<int> wait_exit(std::chrono::milliseconds limit) { return process_->wait_exit(limit); }

 private:
  std::unique_ptr<Process> process_;
  std::string banner_;
  std::uint16_t port_ = 0;
};

}  // namespace zantvelk::test
