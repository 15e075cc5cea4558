// zantvelk-bench: a load generator for zantvelk-server on loopback. One scenario
// per run; figures on stdout, one per line: "NAME VALUE UNIT".

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "server/net/open_file_limit.hpp"
#include "tools/bench_load.hpp"
#include "tools/bench_scenario_support.hpp"
#include "tools/bench_scenarios.hpp"
#include "tools/velk_address.hpp"

namespace {

using namespace zantvelk;
using namespace zantvelk::bench;

constexpr std::string_view HELP =
    "zantvelk-bench - load generator for zantvelk-server (loopback targets only)\n"
    "\n"
    "USAGE:\n"
    "\tzantvelk-bench SCENARIO [OPTIONS]\n"
    "\n"
    "SCENARIOS:\n"
    "\tregister   --count N Velks register (--concurrency at once), then stay online idle for --hold s\n"
    "\tquery      --count N presence queries, one connection each\n"
    "\tbroker     --count N brokerings against 8 registered targets: rate, median and p99 latency\n"
    "\trelay      --pairs K relayed pairs, --bytes B each way from requester to target: MB/s\n"
    "\tudp        two members of one session, --count N datagrams of --size bytes: rate and loss\n"
    "\tdirect     baseline: the relay's transfer over direct loopback TCP, without the server\n"
    "\tconnect    baseline: connect, 64-byte request and answer, close, against a local echo service\n"
    "\n"
    "OPTIONS:\n"
    "\t--server HOST:PORT   Server (default 127.0.0.1:28482); must be a loopback address\n"
    "\t--tls                Speak TLS to the server; its certificate must chain to the system\n"
    "\t                     trust store and name HOST (register, query, broker, relay, and the\n"
    "\t                     brokering of udp: UDP itself is never encrypted)\n"
    "\t--ca FILE            Trust the CA certificates in FILE (PEM) instead; implies --tls\n"
    "\t--relay-key KEY      Relay access key (or ZANTVELK_RELAY_KEY)\n"
    "\t--count N            Operations, Velks or datagrams (default 1000)\n"
    "\t--concurrency C      Operations in flight at once (default 64)\n"
    "\t--threads T          Client threads (default 2)\n"
    "\t--hold S             register: seconds to stay online after registering (default 0, at most 90)\n"
    "\t--leave              register: each Velk leaves right after its acknowledgement, so that\n"
    "\t                     more than the server's 4096 connection slots can be measured\n"
    "\t--pairs K            relay, direct: connection pairs (default 16)\n"
    "\t--bytes B            relay, direct: bytes per pair (default 8388608)\n"
    "\t--one-by-one         relay: each pair is set up only once the one before it relays\n"
    "\t--sink-port P        direct: the port the receiving side listens on (default: any)\n"
    "\t--through HOST:PORT  direct: senders connect to this loopback proxy of the sink instead\n"
    "\t--size S             udp: payload bytes per datagram (default 512)\n"
    "\t--window W           udp: datagrams in flight at most (default 128)\n"
    "\t--forwarder HOST:PORT udp: a reference forwarder to measure instead of the server\n"
    "\t--token HEX32        udp: the session token that forwarder admits\n"
    "\t--max-time S         Time limit of the measured phase (default 60)\n"
    "\t-h, --help           Print help information\n";

// Accepts decimal digits and nothing else: an empty text, a sign, a value too large for `size_t`
// or a trailing character fails, and `out` then keeps its old value. For "64k" parsing stops at
// the k, short of the end, so the result is false.
bool parse_size(std::string_view text, std::size_t& out) {
  std::size_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// A TLS dial to the server and its close; the failure, if any.
std::optional<velk::Failure> first_handshake(const velk::ServerDialer& dialer) {
  boost::asio::io_context io(1);
  std::optional<velk::Failure> failed;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto stream = co_await dialer.dial();
        if (stream) {
          stream->close();
        } else {
          failed = stream.error();
        }
      },
      boost::asio::detached);
  io.run();
  return failed;
}

// Returns the exit status, so that `main` can report and leave in one statement. Status 2 marks
// bad arguments, apart from the 1 a scenario returns when its run fails.
int usage(const std::string& text) {
  std::fprintf(stderr, "zantvelk-bench: %s\n", text.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string scenario;
  std::string server_text = "127.0.0.1:28482";
  BenchSettings s;
  if (const char* key = std::getenv("ZANTVELK_RELAY_KEY")) s.relay_key = key;
  std::size_t hold = 0, max_time = 60;
  std::string forwarder_text, token_text, through_text;
  std::size_t sink_port = 0;
  bool tls = false;
  std::optional<std::string> ca_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "-h" || a == "--help") {
      std::fwrite(HELP.data(), 1, HELP.size(), stdout);
      return 0;
    }
    if (a == "--leave") {
      s.leave = true;
      continue;
    }
    if (a == "--one-by-one") {
      s.one_by_one = true;
      continue;
    }
    if (a == "--tls") {
      tls = true;
      continue;
    }
    if (a.size() > 2 && a.substr(0, 2) == "--") {
      if (i + 1 == args.size()) return usage(std::string(a) + " requires a value");
      std::string_view v = args[++i];
      bool ok = true;
      if (a == "--server") server_text = v;
      else if (a == "--relay-key") s.relay_key = v;
      else if (a == "--ca") ca_file = std::string(v);
      else if (a == "--count") ok = parse_size(v, s.count);
      else if (a == "--concurrency") ok = parse_size(v, s.concurrency);
      else if (a == "--threads") ok = parse_size(v, s.threads);
      else if (a == "--hold") ok = parse_size(v, hold) && hold <= 90;
      else if (a == "--pairs") ok = parse_size(v, s.pairs);
      else if (a == "--bytes") ok = parse_size(v, s.bytes);
      else if (a == "--size") ok = parse_size(v, s.size) && s.size >= 8 && s.size <= 60000;
      else if (a == "--window") ok = parse_size(v, s.window) && s.window > 0;
      else if (a == "--forwarder") forwarder_text = v;
      else if (a == "--token") token_text = v;
      else if (a == "--through") through_text = v;
      else if (a == "--sink-port") ok = parse_size(v, sink_port) && sink_port <= 65535;
      else if (a == "--max-time") ok = parse_size(v, max_time) && max_time > 0 && max_time <= 600;
      else return usage("unknown option: " + std::string(a));
      if (!ok) return usage("invalid value for " + std::string(a) + ": " + std::string(v));
      continue;
    }
    if (!scenario.empty()) return usage("unexpected argument: " + std::string(a));
    scenario = a;
  }
  if (scenario.empty()) return usage("no scenario given (try --help)");
  if (s.threads == 0 || s.threads > 64) return usage("--threads must be 1 to 64");
  if (s.count == 0 || s.count > 10'000'000) return usage("--count must be 1 to 10000000");
  if (s.pairs == 0 || s.pairs > 2000) return usage("--pairs must be 1 to 2000");
  s.hold = std::chrono::seconds(hold);
  s.max_time = std::chrono::seconds(max_time);

  auto hp = velk::parse_host_port(server_text, velk::DEFAULT_SERVER_PORT);
  if (!hp) return usage("--server: " + hp.error());
  auto endpoint = resolve_loopback(hp->host, hp->port);
  if (!endpoint) return usage(endpoint.error().text);
  s.server = *endpoint;

  s.sink_port = static_cast<std::uint16_t>(sink_port);
  if (!through_text.empty()) {
    auto via = velk::parse_host_port(through_text, std::nullopt);
    if (!via) return usage("--through: " + via.error());
    auto via_endpoint = resolve_loopback(via->host, via->port);
    if (!via_endpoint) return usage(via_endpoint.error().text);
    s.through = *via_endpoint;
  }
  if (forwarder_text.empty() != token_text.empty()) return usage("--forwarder and --token go together");
  // --ca only makes sense with TLS; it implies it, as for zantvelk-velk.
  tls = tls || ca_file.has_value();
  if (tls) {
    if (scenario == "direct" || scenario == "connect") {
      return usage("--tls: the " + scenario + " baseline does not use the server");
    }
    if (!forwarder_text.empty()) return usage("--tls: udp with --forwarder does not use the server's TCP side");
    velk::TlsSettings settings;
    settings.enabled = true;
    settings.ca_file = ca_file;
    auto dialer = velk::ServerDialer::create(*hp, settings, ANSWER_LIMIT);
    if (!dialer) {
      std::fprintf(stderr, "zantvelk-bench: %s\n", dialer.error().text.c_str());
      return 1;
    }
    // One handshake first, on this thread alone: a server that does not speak
    // TLS, or a certificate that does not check out, is said once and plainly;
    // and OpenSSL fills the caches of the trusted certificates it verifies
    // against on their first use, which must not happen on several of the
    // run's threads at once.
    if (auto failed = first_handshake(**dialer)) {
      std::fprintf(stderr, "zantvelk-bench: %s\n", failed->text.c_str());
      return 1;
    }
    s.tls = *dialer;
  }
  if (!forwarder_text.empty()) {
    auto fw = velk::parse_host_port(forwarder_text, std::nullopt);
    if (!fw) return usage("--forwarder: " + fw.error());
    auto fw_endpoint = resolve_loopback(fw->host, fw->port);
    if (!fw_endpoint) return usage(fw_endpoint.error().text);
    s.forwarder = boost::asio::ip::udp::endpoint(fw_endpoint->address(), fw_endpoint->port());
    if (token_text.size() != 32) return usage("--token: 32 hexadecimal digits expected");
    for (std::size_t i = 0; i < 16; ++i) {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(token_text.data() + 2 * i, token_text.data() + 2 * i + 2, v, 16);
      if (ec != std::errc{} || end != token_text.data() + 2 * i + 2) return usage("--token: not hexadecimal");
      s.token[i] = static_cast<std::uint8_t>(v);
    }
  }

  std::uint64_t fds = raise_open_file_limit();
  std::size_t wanted = scenario == "register" ? s.count : scenario == "relay" ? 3 * s.pairs : s.concurrency;
  if (fds < wanted + 64) {
    std::fprintf(stderr, "zantvelk-bench: warning: only %llu descriptors for about %zu connections\n",
                 static_cast<unsigned long long>(fds), wanted);
  }

  if (scenario == "register") return run_register(s);
  if (scenario == "query") return run_query(s);
  if (scenario == "broker") return run_broker(s);
  if (scenario == "relay") return run_relay(s);
  if (scenario == "udp") return run_udp(s);
  if (scenario == "direct") return run_direct(s);
  if (scenario == "connect") return run_connect(s);
  return usage("unknown scenario: " + scenario);
}
