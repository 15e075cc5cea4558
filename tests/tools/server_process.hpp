#pragma once
// The real server binary on a loopback address, for the client's tests: started
// with a port of its own choosing (or a given one) and read back from its banner.

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zantvelk::test {

class ServerProcess {
 public:
  explicit ServerProcess(std::vector<std::string> extra_args = {}, std::uint16_t port = 0) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    process_ = std::make_unique<Process>(ZV_SERVER_BIN, args, clean_environment());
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

 private:
  std::unique_ptr<Process> process_;
  std::string banner_;
  std::uint16_t port_ = 0;
};

}  // namespace zantvelk::test
