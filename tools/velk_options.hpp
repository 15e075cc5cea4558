#pragma once
// The command line of zantvelk-velk: one command and its arguments, with options
// anywhere on the line. Each option's value is the argument that follows it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/packet.hpp"
#include "tools/velk_address.hpp"
#include "tools/velk_connection.hpp"

namespace zantvelk::velk {

enum class Command { Keygen, Id, Online, Connect, Query, Wake, Discover };

struct VelkOptions {
  Command command = Command::Id;
  HostPort server{"127.0.0.1", DEFAULT_SERVER_PORT};
  TlsSettings tls;
  std::string relay_key;                 // --relay-key, else ZANTVELK_RELAY_KEY, else empty
  std::optional<std::string> key_file;   // --key
  std::optional<std::string> out_file;   // --out
  std::optional<HostPort> forward;       // --forward
  std::chrono::milliseconds timeout = std::chrono::seconds(10);
  bool verbose = false;
  // The command's operands, checked: one target for connect, the IDs for query,
  // the helper and its text for wake.
  std::vector<VelkId> ids;
  std::string wake_text;
};

struct HelpRequested {};
struct UsageError {
  std::string text;
};

using ParsedCommandLine = std::variant<VelkOptions, HelpRequested, UsageError>;

// `args` excludes the program name. `env_relay_key` is ZANTVELK_RELAY_KEY or null.
ParsedCommandLine parse_command_line(const std::vector<std::string_view>& args, const char* env_relay_key);

// A Velk ID as typed: nine decimal digits, 100000000 to 999999999.
std::optional<VelkId> parse_velk_id(std::string_view text);

// The --help text, exit codes included.
std::string help_text();

}  // namespace zantvelk::velk
