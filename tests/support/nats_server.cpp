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

std::string log_tail(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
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
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

NatsServer::NatsServer() : NatsServer(Options{}) {}

NatsServer::NatsServer(Options options) : options_(std::move(options)) {
  port_ = free_loopback_port();
  if (options_.name.empty()) options_.name = "n" + std::to_string(port_);
  if (options_.start) start();
}

NatsServer::~NatsServer() { stop(); }

bool NatsServer::start() {
  // The port was free when it was drawn; on a busy machine another program may
  // take it before nats-server binds it. A server of its own draws another
  // (one of a cluster keeps its port: the others name it in their routes).
  // A restart keeps its port: clients know it by then.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool gave_up = false;
    if (start_once(gave_up)) {
      ever_started_ = true;
      return true;
    }
    if (!gave_up || ever_started_ || !options_.cluster_name.empty()) return false;
    port_ = free_loopback_port();
  }
  return false;
}

bool NatsServer::start_once(bool& gave_up) {
  stop();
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
  const auto end = Clock::now() + 10s;
  while (Clock::now() < end) {
    if (accepts_connections(port_)) {
      ready_ = true;
      return true;
    }
    if (process_->wait_exit(20ms)) {  // it gave up (port taken, bad flag)
      gave_up = true;
      break;
    }
  }
  error_ = "nats-server did not come up: " + process_->err() + log_tail(store_.file("log"));
  return false;
}

void NatsServer::stop() {
  ready_ = false;
  if (!process_) return;
  process_->kill();
  process_.reset();
  const auto end = Clock::now() + 5s;
  while (Clock::now() < end && accepts_connections(port_)) std::this_thread::sleep_for(10ms);
}

}  // namespace zantvelk::test

namespace zantvelk::test {

NatsCluster::NatsCluster(int size, bool no_advertise) {
  std::vector<std::uint16_t> route_ports;
  for (int i = 0; i < size; ++i) route_ports.push_back(free_loopback_port());
  for (int i = 0; i < size; ++i) {
    NatsServer::Options o;
    o.name = "n" + std::to_string(i);
    o.cluster_name = "zvtest";
    o.cluster_port = route_ports[static_cast<std::size_t>(i)];
    for (int j = 0; j < size; ++j) {
      if (j != i) o.routes.push_back(route_ports[static_cast<std::size_t>(j)]);
    }
    o.no_advertise = no_advertise;
    o.start = false;
    servers_.push_back(std::make_unique<NatsServer>(o));
  }
  start_all();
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
  for (std::size_t at = 0; at <= urls.size();) {
    auto comma = urls.find(',', at);
    if (comma == std::string::npos) comma = urls.size();
    list.push_back(urls.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<const char*> pointers;
  for (const auto& u : list) pointers.push_back(u.c_str());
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
