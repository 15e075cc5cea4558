/*
 * Runs real nats-server processes on loopback ports for tests, singly or as a cluster, and offers
 * small client helpers to query them. A port is first reserved by a bound socket that never
 * listens, then given to the server on its command line. Starting means launching the process and
 * probing the port until it accepts; a failed start leaves its reason in the error text and notes
 * whether a port was taken. The single server replaces its own client port on such a loss, while
 * the cluster rebuilds all its servers when a route port is lost.
 */
#include "tests/support/nats_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nats/nats.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace zantvelk::test {

namespace {

using Clock = std::chrono::steady_clock;

// `prefix` then the number, built by appending: GCC 12 warns (-Wrestrict, a
// false alarm) where a short literal plus a temporary string is assigned.
std::string named(const char* prefix, long number) {
  std::string out(prefix);
  out += std::to_string(number);
  return out;
}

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

std::string nats_server_program() {
  for (const char* p : {"/usr/sbin/nats-server", "/usr/bin/nats-server"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "nats-server";
}

// A missing file reads as an empty string, which start_once relies on before the log exists.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What the log gained since it held `from` bytes, at most its last 2000.
std::string log_since(const std::string& path, std::size_t from) {
  std::string text = read_file(path);
  // With from = 500 and a log of 3000 bytes, 2500 are new and the last 2000 are returned. A log
  // that has not grown gives an empty string.
  text = from < text.size() ? text.substr(from) : std::string();
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

}  // namespace

// Returns 0 on failure. The socket is closed before returning, so nothing reserves the port for
// the caller; HeldPort is the variant that keeps it.
std::uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

HeldPort::HeldPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The option must be set before bind: on Linux it lets another socket that also sets it bind the
  // same port while this one is open. As this socket never listens, connection probes are refused
  // until a server does. port_ is assigned only when all three calls succeed.
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

NatsServer::NatsServer() : NatsServer(Options{}) {}

NatsServer::NatsServer(Options options) : options_(std::move(options)) {
  held_ = std::make_unique<HeldPort>();
  port_ = held_->port();
  // Remembered because start() may change the port, and a name derived from it must then follow.
  named_by_port_ = options_.name.empty();
  if (named_by_port_) options_.name = named("n", port_);
  if (options_.start) start();
}

NatsServer::~NatsServer() { stop(); }

bool NatsServer::start() {
  // Before its first start nobody knows its port: one taken meanwhile by a
  // process that chose it on its own is replaced. Afterwards it keeps it.
  constexpr int TRIES = 5;
  for (int attempt = 1;; ++attempt) {
    if (start_once()) return true;
    // Another port is tried only if this server has never been up and its log showed an address in
    // use. After a first success the port stays fixed, so a URL already handed out keeps working
    // across restarts.
    if (ever_started_ || !lost_port_ || attempt == TRIES) return false;
    // A route port is the cluster's to replace (see NatsCluster).
    if (error_.find("127.0.0.1:" + std::to_string(port_) + ": bind: address already in use") == std::string::npos) {
      return false;
    }
    // The new reservation is made before the old one is released by the assignment, so the same
    // port cannot come back.
    held_ = std::make_unique<HeldPort>();
    port_ = held_->port();
    if (named_by_port_) options_.name = named("n", port_);
  }
}

bool NatsServer::start_once() {
  // A running server is ended first, which makes start() double as a restart on the same port and
  // store.
  stop();
  lost_port_ = false;
  error_.clear();
  if (port_ == 0) {
    error_ = "no loopback port could be held for nats-server";
    return false;
  }
  // Measured before launch so that only this start's output is searched below. Otherwise an old
  // "address already in use" line would count as a port lost now.
  const std::size_t logged = read_file(store_.file("log")).size();  // what earlier starts said
  // The log goes to a file: a pipe nobody reads would stall a chatty server.
  std::vector<std::string> args{"-js", "-a", "127.0.0.1", "-p", std::to_string(port_), "-sd",
                                store_.path().string(), "-n", options_.name, "-l", store_.file("log")};
  if (!options_.cluster_name.empty()) {
    args.insert(args.end(), {"--cluster_name", options_.cluster_name, "--cluster",
                             "nats://127.0.0.1:" + std::to_string(options_.cluster_port)});
    std::string routes;
    for (auto r : options_.routes) {
      if (!routes.empty()) routes += ',';
      routes += "nats://127.0.0.1:" + std::to_string(r);
    }
    if (!routes.empty()) args.insert(args.end(), {"--routes", routes});
  }
  if (!options_.token.empty()) args.insert(args.end(), {"--auth", options_.token});
  if (options_.no_advertise) args.push_back("--no_advertise=true");
  if (!options_.tls_cert.empty()) {
    args.insert(args.end(), {"--tls", "--tlscert", options_.tls_cert, "--tlskey", options_.tls_key});
  }
  process_ = std::make_unique<Process>(nats_server_program(), args, clean_environment());
  if (!process_->started()) {
    error_ = process_->start_error();
    return false;
  }
  // Generous: on a loaded machine a server with JetStream (recovering its
  // store after a restart) may take seconds to listen. It ends at once when
  // it cannot (a port taken, a bad flag).
  const auto end = Clock::now() + 60s;
  while (Clock::now() < end) {
    if (accepts_connections(port_)) {
      ready_ = true;
      ever_started_ = true;
      return true;
    }
    // Doubles as the pause between probes and leaves the loop early once the process has ended.
    if (process_->wait_exit(20ms)) break;
  }
  const std::string log = log_since(store_.file("log"), logged);
  lost_port_ = log.find("address already in use") != std::string::npos;
  error_ = "nats-server did not come up: " + process_->err() + log;
  // Needed when the deadline passed with the process still running.
  process_->kill();
  return false;
}

void NatsServer::stop() {
  ready_ = false;
  if (!process_) return;
  process_->kill();
  process_.reset();
  // Waits up to five seconds for the port to go quiet; a following start could otherwise take the
  // old server's answer for the new one's.
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && accepts_connections(port_)) std::this_thread::sleep_for(10ms);
}
}  // namespace zantvelk::test

namespace zantvelk::test {

// The constructor returns normally even if servers failed to start, so callers must check
// started().
NatsCluster::NatsCluster(int size, bool no_advertise) {
  // Each server's own port is replaced by the server; a route port taken
  // before the first start means new routes for all of them.
  constexpr int TRIES = 5;
  for (int attempt = 1;; ++attempt) {
    make_servers(size, no_advertise);
    if (start_all() || attempt == TRIES) return;
    bool lost_route = false;
    // Only a server that is down and lost a port justifies a rebuild; other failures would just
    // repeat.
    for (const auto& s : servers_) lost_route = lost_route || (!s->started() && s->lost_a_port());
    if (!lost_route) return;
  }
}

void NatsCluster::make_servers(int size, bool no_advertise) {
  // Old servers are destroyed before the reservations of their route ports are dropped.
  servers_.clear();
  route_ports_.clear();
  // All route ports are reserved before any server is configured, because each server lists the
  // ports of the others: with size 3, server 1 gets routes to 0 and 2.
  for (int i = 0; i < size; ++i) route_ports_.push_back(std::make_unique<HeldPort>());
  for (int i = 0; i < size; ++i) {
    NatsServer::Options o;
    o.name = named("n", i);
    o.cluster_name = "zvtest";
    o.cluster_port = route_ports_[static_cast<std::size_t>(i)]->port();
    for (int j = 0; j < size; ++j) {
      if (j != i) o.routes.push_back(route_ports_[static_cast<std::size_t>(j)]->port());
    }
    o.no_advertise = no_advertise;
    o.start = false;
    servers_.push_back(std::make_unique<NatsServer>(o));
  }
}

bool NatsCluster::started() const {
  for (const auto& s : servers_) {
    if (!s->started()) return false;
  }
  return true;
}

std::string NatsCluster::start_error() const {
  std::string text;
  for (const auto& s : servers_) text += s->start_error();
  return text;
}

std::size_t NatsCluster::index_of(const std::string& name) const {
  for (std::size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i]->name() == name) return i;
  }
  // An unknown name gives the number of servers, which is not a valid index.
  return servers_.size();
}

std::vector<std::string> NatsCluster::url_list() const {
  std::vector<std::string> urls;
  for (const auto& s : servers_) urls.push_back(s->url());
  return urls;
}

std::string NatsCluster::urls() const {
  std::string text;
  for (const auto& u : url_list()) {
    if (!text.empty()) text += ',';
    text += u;
  }
  return text;
}

void NatsCluster::stop_all() {
  for (auto& s : servers_) s->stop();
}

bool NatsCluster::start_all() {
  bool ok = true;
  // start() stands left of && so that later servers are still started after one has failed.
  for (auto& s : servers_) ok = s->start() && ok;
  return ok;
}

}  // namespace zantvelk::test

namespace zantvelk::test {

std::optional<std::string> nats_request(const std::string& urls, const std::string& subject,
                                        std::chrono::milliseconds timeout, const std::string& body) {
  natsOptions* opts = nullptr;
  natsConnection* nc = nullptr;
  natsMsg* reply = nullptr;
  std::optional<std::string> text;
  std::vector<std::string> list;
  // For "a,b" the pieces start at 0 and 2, then at becomes 4 and the loop ends. The <= means an
  // empty string or a trailing comma adds an empty entry.
  for (std::size_t at = 0; at <= urls.size();) {
    auto comma = urls.find(',', at);
    if (comma == std::string::npos) comma = urls.size();
    list.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> pointers;
  // These pointers refer into the strings of list, which must stay unchanged while they are in
  // use.
  for (const auto& u : list) pointers.push_back(u.c_str());
  // The chain stops at the first failure, leaving later handles null, which the destroy calls
  // below accept. The timeout applies to connecting and to the request separately, so the whole
  // call can outlast it.
  if (natsOptions_Create(&opts) == NATS_OK &&
      natsOptions_SetServers(opts, pointers.data(), static_cast<int>(pointers.size())) == NATS_OK &&
      natsOptions_SetTimeout(opts, timeout.count()) == NATS_OK && natsConnection_Connect(&nc, opts) == NATS_OK &&
      natsConnection_RequestString(&reply, nc, subject.c_str(), body.c_str(), timeout.count()) == NATS_OK) {
    text = std::string(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  }
  natsMsg_Destroy(reply);
  natsConnection_Destroy(nc);
  natsOptions_Destroy(opts);
  return text;
}

// A plain text search, not a parser: the first match at any depth wins, and the colon must
// directly follow the quoted name. {"seq": -12} gives "-12" for seq and {"name":"n1"} gives "n1"
// for name. A missing field gives an empty string, as do true, null and objects. Strings end at
// the next quote, escaped or not.
std::string json_field(const std::string& json, const std::string& name) {
  const std::string needle = "\"" + name + "\":";
  auto at = json.find(needle);
  if (at == std::string::npos) return {};
  at += needle.size();
  while (at < json.size() && json[at] == ' ') ++at;
  if (at < json.size() && json[at] == '"') {
    const auto end = json.find('"', at + 1);
    return end == std::string::npos ? std::string() : json.substr(at + 1, end - at - 1);
  }
  auto end = at;
  while (end < json.size() && ((json[end] >= '0' && json[end] <= '9') || json[end] == '-')) ++end;
  return json.substr(at, end - at);
}

}  // namespace zantvelk::test
