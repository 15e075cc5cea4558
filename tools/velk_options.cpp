#include "tools/velk_options.hpp"

#include <array>
#include <charconv>

#include "tools/velk_exit_codes.hpp"

namespace zantvelk::velk {

namespace {

struct CommandName {
  std::string_view name;
  Command command;
};

// A new command needs an entry here, the array size raised, and a case in the switch below. A size
// larger than the number of entries leaves an empty name, which an empty argument would match.
constexpr std::array<CommandName, 7> COMMANDS{{
    {"keygen", Command::Keygen},
    {"id", Command::Id},
    {"online", Command::Online},
    {"connect", Command::Connect},
    {"query", Command::Query},
    {"wake", Command::Wake},
    {"discover", Command::Discover},
}};

// An option listed here takes the next argument, whatever that looks like. It also needs a branch
// in `parse_command_line`: without one its value would be dropped in silence.
constexpr std::array<std::string_view, 7> VALUED_OPTIONS{"--server", "--ca",      "--relay-key", "--key",
                                                         "--out",    "--forward", "--timeout"};

bool takes_value(std::string_view option) {
  for (auto o : VALUED_OPTIONS) {
    if (o == option) return true;
  }
  return false;
}

}  // namespace

// The whole text must be consumed as a number: `from_chars` skips no spaces and takes no plus
// sign, and "12345678x" stops early and is refused. "012345678" passes the length test but gives
// 12345678, which the lower bound refuses.
std::optional<VelkId> parse_velk_id(std::string_view text) {
  if (text.size() != 9) return std::nullopt;
  VelkId value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (value < 100000000 || value > 999999999) return std::nullopt;
  return value;
}

ParsedCommandLine parse_command_line(const std::vector<std::string_view>& args, const char* env_relay_key) {
  VelkOptions o;
  // Set before the loop so that a `--relay-key` on the line replaces it. A repeated option
  // likewise keeps its last value.
  if (env_relay_key != nullptr) o.relay_key = env_relay_key;
  std::optional<Command> command;
  std::vector<std::string_view> operands;
  bool tls_flag = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Wins over anything later on the line, but an error further left has already returned. After
    // an option that takes a value, `-h` is that value: `--out -h` names a file.
    if (a == "-h" || a == "--help") return HelpRequested{};
    if (takes_value(a)) {
      if (i + 1 == args.size()) return UsageError{std::string(a) + " requires a value"};
      std::string_view v = args[++i];
      if (a == "--server") {
        auto hp = parse_host_port(v, DEFAULT_SERVER_PORT);
        if (!hp) return UsageError{"--server: " + hp.error()};
        o.server = *hp;
      } else if (a == "--ca") {
        o.tls.ca_file = std::string(v);
      } else if (a == "--relay-key") {
        o.relay_key = std::string(v);
      } else if (a == "--key") {
        o.key_file = std::string(v);
      } else if (a == "--out") {
        o.out_file = std::string(v);
      } else if (a == "--forward") {
        // No default port is handed over here, unlike for `--server`.
        auto hp = parse_host_port(v, std::nullopt);
        if (!hp) return UsageError{"--forward: " + hp.error()};
        o.forward = *hp;
      } else if (a == "--timeout") {
        double seconds = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
        // `!(seconds > 0)` rather than `seconds <= 0` also refuses NaN, which `from_chars` can
        // read. The upper bound refuses infinity and keeps the conversion to milliseconds in
        // range.
        if (ec != std::errc{} || end != v.data() + v.size() || !(seconds > 0) || seconds > 86400) {
          return UsageError{"--timeout: invalid number of seconds \"" + std::string(v) + "\""};
        }
        // Adding 0.5 rounds to the nearest millisecond: 0.0126 gives 13.1 and so 13. A value such
        // as 0.0004 gives 0.9, which is cut to 0 and then raised to 1 below, so a positive time
        // does not turn into zero.
        o.timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
        if (o.timeout.count() == 0) o.timeout = std::chrono::milliseconds(1);
      }
      continue;
    }
    if (a == "--tls") {
      tls_flag = true;
    } else if (a == "--insecure") {
      o.tls.insecure = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a.size() > 1 && a.front() == '-') {
      // A lone "-" does not get here, being one character long; it counts as a command name or an
      // operand.
      return UsageError{"unknown option: " + std::string(a)};
    } else if (!command) {
      for (const auto& c : COMMANDS) {
        if (c.name == a) command = c.command;
      }
      if (!command) return UsageError{"unknown command: " + std::string(a)};
    } else {
      operands.push_back(a);
    }
  }
  if (!command) return UsageError{"no command given (try --help)"};
  o.command = *command;
  // --ca and --insecure only make sense with TLS; either one implies it.
  o.tls.enabled = tls_flag || o.tls.ca_file.has_value() || o.tls.insecure;

  // Yields an error when the count is wrong and nothing when it is right, so a case returns as
  // soon as it gets a value.
  auto operand_count = [&](std::size_t want, std::string_view usage) -> std::optional<UsageError> {
    if (operands.size() != want) return UsageError{"usage: zantvelk-velk " + std::string(usage)};
    return std::nullopt;
  };
  // Indexes `operands` without a check, so a case must test the count first.
  auto id_at = [&](std::size_t i) -> std::optional<VelkId> { return parse_velk_id(operands[i]); };
  auto bad_id = [&](std::size_t i) {
    return UsageError{"invalid Velk ID \"" + std::string(operands[i]) + "\" (nine digits, 100000000 to 999999999)"};
  };

  // Checks operands and required files per command. Options the command has no use for are
  // accepted and ignored, such as `--forward` with `query`.
  switch (o.command) {
    case Command::Keygen:
      if (auto e = operand_count(0, "keygen --out FILE")) return *e;
      if (!o.out_file) return UsageError{"keygen requires --out FILE"};
      break;
    case Command::Id:
      if (auto e = operand_count(0, "id --key FILE")) return *e;
      if (!o.key_file) return UsageError{"id requires --key FILE"};
      break;
    case Command::Online:
      if (auto e = operand_count(0, "online --key FILE [--forward HOST:PORT]")) return *e;
      if (!o.key_file) return UsageError{"online requires --key FILE"};
      break;
    case Command::Connect:
      if (auto e = operand_count(1, "connect ID")) return *e;
      if (auto id = id_at(0)) o.ids.push_back(*id); else return bad_id(0);
      break;
    case Command::Query:
      if (operands.empty()) return UsageError{"usage: zantvelk-velk query ID..."};
      if (operands.size() > MAX_LIST_LEN) {
        return UsageError{"query takes at most " + std::to_string(MAX_LIST_LEN) + " IDs"};
      }
      for (std::size_t i = 0; i < operands.size(); ++i) {
        if (auto id = id_at(i)) o.ids.push_back(*id); else return bad_id(i);
      }
      break;
    case Command::Wake:
      if (auto e = operand_count(2, "wake HELPER_ID TEXT")) return *e;
      if (auto id = id_at(0)) o.ids.push_back(*id); else return bad_id(0);
      o.wake_text = std::string(operands[1]);
      if (o.wake_text.size() > MAX_STRING_LEN) return UsageError{"wake TEXT is longer than 65535 bytes"};
      break;
    case Command::Discover:
      if (auto e = operand_count(0, "discover")) return *e;
      break;
  }
  // Tested after the loop because the key may come from the environment as well as from the
  // option.
  if (o.relay_key.size() > MAX_STRING_LEN) return UsageError{"relay key is longer than 65535 bytes"};
  return o;
}

std::string help_text() {
  std::string h =
      "zantvelk-velk - companion client for zantvelk-server\n"
      "\n"
      "USAGE:\n"
      "\tzantvelk-velk COMMAND [ARGS] [OPTIONS]\n"
      "\n"
      "COMMANDS:\n"
      "\tkeygen --out FILE     Create a new Ed25519 key (PEM, mode 0600; never overwrites) and print its Velk ID\n"
      "\tid --key FILE         Print the Velk ID of a key\n"
      "\tonline --key FILE     Register and stay online, printing one line per event on stdout\n"
      "\tconnect ID            Reach Velk ID through the relay and pipe it to stdin/stdout\n"
      "\tquery ID...           Print \"ID online\" or \"ID offline\" for each ID (at most 256)\n"
      "\twake HELPER_ID TEXT   Ask the server to forward a wake-on-LAN TEXT to the online helper Velk\n"
      "\tdiscover              Print the public address and port the server sees over UDP\n"
      "\n"
      "OPTIONS:\n"
      "\t--server HOST[:PORT]  Server address (default: 127.0.0.1:28482; port 28482 if omitted)\n"
      "\t--tls                 Speak TLS; the certificate must chain to the system trust store\n"
      "\t                      and name HOST\n"
      "\t--ca FILE             Trust the CA certificates in FILE (PEM) instead; implies --tls\n"
      "\t--insecure            Skip certificate and host name checks (testing only); implies --tls\n"
      "\t--relay-key KEY       Relay access key (or set ZANTVELK_RELAY_KEY, which keeps it out of\n"
      "\t                      the process list)\n"
      "\t--key FILE            Private key for id and online\n"
      "\t--out FILE            Where keygen writes the new key\n"
      "\t--forward HOST:PORT   online: connect each relayed stream to this TCP service\n"
      "\t--timeout SECONDS     Limit for connecting and for each server answer (default: 10)\n"
      "\t-v, --verbose         connect: progress lines on stderr\n"
      "\t-h, --help            Print help information\n"
      "\n"
      "ONLINE:\n"
      "\tRegisters with a freshly signed proof, sends KeepAlive every 30 s and answers every\n"
      "\tincoming connection with its candidate report. Each relay invitation is joined on a\n"
      "\tnew connection; with --forward the relayed stream is piped to HOST:PORT in both\n"
      "\tdirections (half-close passed on), without --forward it is closed right after\n"
      "\tRelayReady, so the requester sees end of stream at once instead of a time-out.\n"
      "\tEvent lines: \"registered ID with SERVER\", \"incoming connection token=TAG\",\n"
      "\t\"peer candidates token=TAG a=TEXT b=TEXT\", \"relay invite token=TAG\",\n"
      "\t\"relay joined token=TAG ...\", \"relay failed token=TAG: ...\",\n"
      "\t\"relay closed token=TAG received=BYTES sent=BYTES duration=SECONDS ...\" (received from\n"
      "\tthe relay, sent to it), \"wake TEXT\", \"error: ...; reconnecting in N s\" and\n"
      "\t\"error: ...; retrying in N s\". TAG is eight hex digits of a keyed hash of the relay's\n"
      "\ttoken (a new key every run; the token itself is never printed). Control characters\n"
      "\tin texts from the network print as \\xNN. A failure to reach or register with the\n"
      "\tserver, before the first registration too, is retried with back-off from 1 s doubling\n"
      "\tto 15 s, each pause randomly up to half shorter. A session the server ends cleanly\n"
      "\t(a planned stop: a TLS closure alert, or on plain TCP an orderly end, which a killed\n"
      "\tserver's also is) prints \"server is restarting; reconnecting in N s\" on stderr\n"
      "\tinstead of an error. The program ends on what retrying cannot change: the server\n"
      "\trefusing the relay key (11) or the signature (13), an answer that is not this\n"
      "\tprotocol (10), a failed TLS check (5). A second online with the same key file is\n"
      "\trefused (21): the key file is locked while online runs. The lock guards this machine\n"
      "\tonly: a copy of the key elsewhere registers too and takes the ID, and the session it\n"
      "\treplaces stays connected but receives nothing. So before its first registration\n"
      "\tonline warns on stderr when the ID is online already, and every 5 minutes it asks\n"
      "\twhether the server still has the ID online; told it is offline, it registers again.\n"
      "\tSIGINT and SIGTERM end it with exit code 0.\n"
      "\n"
      "CONNECT:\n"
      "\tNothing but relayed bytes goes to stdout; end of stdin is passed on as a half-close.\n"
      "\tExample: ssh -o ProxyCommand='zantvelk-velk connect 761709175 --server relay.example.org' user@host\n"
      "\n"
      "EXIT CODES:\n";
  for (const auto& e : exit_code_table()) {
    std::string code = std::to_string(to_int(e.code));
    h += "\t" + code + std::string(4 - code.size(), ' ') + std::string(e.meaning) + "\n";
  }
  return h;
}

}  // namespace zantvelk::velk
