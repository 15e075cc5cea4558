#pragma once
// The built server as a node of a cluster, for tests that need the process
// itself (its start-up lines, a SIGKILL). A node address takes no port 0, so
// its port, like a metrics port, is one that was free a moment ago; another
// process may take it before the server binds it. A start that failed on a
// taken port is made again with other ports, a few times.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zantvelk::test {

// The ports drawn for one start.
struct NodePorts {
  std::uint16_t node = 0;
  std::uint16_t metrics = 0;
};

// The environment of a start with `ports`.
using NodeEnvironment = std::function<std::vector<std::string>(const NodePorts& ports)>;

// True when a server's standard error says it could not bind the node address
// (TCP or UDP) or the metrics port it was given, because it was in use.
bool lost_a_port(const std::string& err);

// Started with `--listen 127.0.0.1:0` (and `args`): the process once it has
// printed its banner (`banner`), or once it ended or stayed silent for
// `banner_wait` for any other reason than a taken port.
struct StartedNode {
  std::unique_ptr<Process> process;
  NodePorts ports;
  std::optional<std::string> banner;
  std::uint16_t port() const;  // the Velk port the banner names (0: none)
};
StartedNode start_node(const NodeEnvironment& env, std::chrono::milliseconds banner_wait = 20s,
                       const std::vector<std::string>& args = {});

// The same run to its end (killed after `timeout`).
ProcessResult run_node(const NodeEnvironment& env, std::chrono::milliseconds timeout = 20s);

}  // namespace zantvelk::test
