#pragma once
// The load generator's scenarios. Each prints its figures, one per line, as
// "NAME VALUE UNIT", and returns the process exit code. Every loop is bounded by
// its count and by `max_time`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/session_token.hpp"
#include "tools/velk_connection.hpp"

namespace zantvelk::bench {

struct BenchSettings {
  boost::asio::ip::tcp::endpoint server;
  // --tls: makes the handshake of every connection to the server and checks its
  // certificate (null: plain TCP). UDP is never encrypted.
  std::shared_ptr<const velk::ServerDialer> tls;
  std::string relay_key;
  std::size_t threads = 2;
  std::size_t count = 1000;        // Velks, queries, brokerings or datagrams
  std::size_t concurrency = 64;    // operations in flight at once
  std::chrono::seconds hold{0};    // register: how long the Velks stay online afterwards
  bool leave = false;              // register: each Velk leaves right after its RegisterAck
  std::size_t pairs = 16;          // relay, direct: connection pairs
  std::size_t bytes = 8 << 20;     // relay, direct: bytes per pair
  // relay: each pair is brokered and relayed only once the one before it is,
  // as a load balancer or a reconnect storm brings connections one after another.
  bool one_by_one = false;
  // direct: the sink's port (0: any), and a loopback TCP proxy in front of it
  // that the senders connect to instead (a reference relay such as HAProxy).
  std::uint16_t sink_port = 0;
  std::optional<boost::asio::ip::tcp::endpoint> through;
  std::size_t size = 512;          // udp: payload bytes per datagram
  std::size_t window = 128;        // udp: datagrams in flight at most
  std::chrono::seconds max_time{60};
  // udp: a reference forwarder that admits `token` without any brokering, in
  // place of the server.
  std::optional<boost::asio::ip::udp::endpoint> forwarder;
  SessionToken token{};
};

int run_register(const BenchSettings& s);
int run_query(const BenchSettings& s);
int run_broker(const BenchSettings& s);
int run_relay(const BenchSettings& s);
int run_udp(const BenchSettings& s);
// Baselines without the server: bytes over direct loopback TCP connections, and
// connect + one small request/answer + close against a local echo service.
int run_direct(const BenchSettings& s);
int run_connect(const BenchSettings& s);

}  // namespace zantvelk::bench
