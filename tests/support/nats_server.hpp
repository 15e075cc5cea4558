#pragma once
// nats-servers with JetStream for tests: loopback only, on free ports, each with
// its store in a temporary directory. A server can be stopped and started again
// on the same ports and store, as a real outage would look to its clients. A
// NatsCluster is three (or more) of them joined by routes into one JetStream
// cluster.
//
// Its ports are held for as long as the server object lives (see HeldPort),
// so that nothing else takes one while it is down; one taken before its first
// start (by a process that chose it on its own) is drawn again.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk::test {

// A loopback TCP port kept for a server that starts and stops by turns: bound
// with SO_REUSEADDR and never listening. No bind to port 0 is given it and no
// connection takes it as its local port, while a server that binds its
// listener with SO_REUSEADDR too (nats-server does) can listen on it.
class HeldPort {
 public:
  HeldPort();  // a free one; port() is 0 when none could be held
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class NatsServer {
 public:
  struct Options {
    std::string name;                  // the server's name; empty: "n" + client port
    std::string cluster_name;          // empty: a server of its own
    std::uint16_t cluster_port = 0;    // its route port, with cluster_name
    std::vector<std::uint16_t> routes; // the route ports of the others
    std::string token;                 // --auth: clients must present it
    std::string tls_cert;              // PEM paths: clients must speak TLS
    std::string tls_key;
    bool no_advertise = false;         // clients learn no other server of the cluster
    bool start = true;                 // false: start() later
  };

  NatsServer();  // started and ready, or started() is false
  explicit NatsServer(Options options);
  ~NatsServer();
  NatsServer(const NatsServer&) = delete;
  NatsServer& operator=(const NatsServer&) = delete;

  bool started() const { return ready_; }
  const std::string& start_error() const { return error_; }
  std::uint16_t port() const { return port_; }
  const std::string& name() const { return options_.name; }
  std::string url() const {
    return std::string(options_.tls_cert.empty() ? "nats" : "tls") + "://127.0.0.1:" + std::to_string(port_);
  }

  // Takes effect at the next start().
  void set_token(std::string token) { options_.token = std::move(token); }

  // SIGKILL, then wait until the port refuses connections.
  void stop();
  // Again on the same port and store; true once it accepts connections. The
  // first start of a server of its own takes another port should its own be
  // taken meanwhile.
  bool start();
  // The log said a port of its own was in use when it gave up.
  bool lost_a_port() const { return lost_port_; }

 private:
  // One start on the ports as they are: true once it accepts connections.
  bool start_once();

  Options options_;
  TempDir store_;
  std::unique_ptr<HeldPort> held_;
  std::uint16_t port_ = 0;
  bool named_by_port_ = false;  // its name follows its port
  bool ever_started_ = false;   // clients may know its port: it keeps it
  bool lost_port_ = false;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
  std::string error_;
};

// `size` servers routed to each other, JetStream clustered. Their JetStream
// elects its leaders only once a majority runs; callers wait on what they need
// (a node linked, a bucket made) rather than on the servers.
class NatsCluster {
 public:
  // `no_advertise`: a client knows only the servers its URLs name.
  explicit NatsCluster(int size = 3, bool no_advertise = false);
  bool started() const;
  std::string start_error() const;

  NatsServer& server(std::size_t i) { return *servers_[i]; }
  std::size_t size() const { return servers_.size(); }
  // The index of the server named `name`, or size().
  std::size_t index_of(const std::string& name) const;
  // Every client URL, comma-separated (as ZANTVELK_CLUSTER takes them).
  std::string urls() const;
  std::vector<std::string> url_list() const;

  void stop_all();
  bool start_all();

 private:
  void make_servers(int size, bool no_advertise);

  std::vector<std::unique_ptr<HeldPort>> route_ports_;  // outlive the servers routed on them
  std::vector<std::unique_ptr<NatsServer>> servers_;
};

// One request to the NATS servers at `urls` (comma-separated) from a connection
// of its own, and the reply's text; nothing when none came within `timeout`.
// For what tests ask JetStream ("$JS.API.STREAM.INFO.<stream>").
std::optional<std::string> nats_request(const std::string& urls, const std::string& subject,
                                        std::chrono::milliseconds timeout = 2s, const std::string& body = {});

// The value of `"name":` in a JSON text: a string's contents or a number's
// digits, the first occurrence; empty when absent.
std::string json_field(const std::string& json, const std::string& name);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_loopback_port();

}  // namespace zantvelk::test
