/*
 * Runs the server binary as a child process and starts it again when a port drawn for it was taken
 * before it could bind. start_node and run_node share one scheme: draw new ports, pass them to the
 * caller's environment function, start, and ask lost_a_port about the standard error. Any other
 * outcome goes back to the caller at once; after STARTS lost races the last attempt is returned as
 * it stands.
 */
#include "tests/support/node_process.hpp"

#include "tests/support/nats_server.hpp"

namespace zantvelk::test {

namespace {

// Enough for a port to be taken each time by bad luck, not by a fault.
constexpr int STARTS = 5;

NodePorts draw_ports() { return NodePorts{free_loopback_port(), free_loopback_port()}; }

std::vector<std::string> arguments(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

// The message has to open the captured text: rfind with position 0 matches there or nowhere, so a
// log line printed ahead of it makes this false.
bool lost_a_port(const std::string& err) {
  for (const char* start : {"failed to bind node address ", "failed to bind UDP node address ", "failed to bind metrics "}) {
    if (err.rfind(start, 0) == 0 && err.find("in use") != std::string::npos) return true;
  }
  return false;
}

std::uint16_t StartedNode::port() const {
  // "zantvelk-server listening on 127.0.0.1:PORT | ..."
  if (!banner) return 0;
  const std::string at = "127.0.0.1:";
  const auto found = banner->find(at);
  if (found == std::string::npos) return 0;
  std::uint16_t value = 0;
  for (std::size_t i = found + at.size(); i < banner->size() && (*banner)[i] >= '0' && (*banner)[i] <= '9'; ++i) {
    value = static_cast<std::uint16_t>(value * 10 + ((*banner)[i] - '0'));
  }
  return value;
}

StartedNode start_node(const NodeEnvironment& env, std::chrono::milliseconds banner_wait,
                       const std::vector<std::string>& args) {
  StartedNode started;
  for (int attempt = 0; attempt < STARTS; ++attempt) {
    started.ports = draw_ports();
    started.process = std::make_unique<Process>(ZV_SERVER_BIN, arguments(args), env(started.ports));
    if (!started.process->started()) return started;
    started.banner = started.process->wait_for_stdout_line(banner_wait);
    if (started.banner) return started;
    // No banner: it ends (its standard output closed), or it stays silent.
    if (!started.process->wait_exit(10s) || !lost_a_port(started.process->err())) return started;
  }
  return started;
}

ProcessResult run_node(const NodeEnvironment& env, std::chrono::milliseconds timeout) {
  ProcessResult result;
  for (int attempt = 0; attempt < STARTS; ++attempt) {
    result = run_process(ZV_SERVER_BIN, arguments({}), env(draw_ports()), timeout);
    // A run killed at the time-out has no exit_code, so it is never repeated.
    if (!(result.exit_code == 1 && result.out.empty() && lost_a_port(result.err))) return result;
  }
  return result;
}

}  // namespace zantvelk::test
