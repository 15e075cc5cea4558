#pragma once
// The start-up settings, built once from the environment and the command line.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/packet.hpp"

namespace zantvelk {

inline constexpr std::string_view DEFAULT_LISTEN = "0.0.0.0:28482";

struct ServerConfig {
  std::string listen{DEFAULT_LISTEN};    // TCP+UDP address text; resolved and checked at bind time
  std::optional<std::string> relay_key;  // never empty when present
  std::optional<std::string> tls_pfx;    // never empty when present; TLS is on when present
  std::string tls_pass;                  // may be empty
  bool operator==(const ServerConfig&) const = default;
};

// Looks up one environment variable by name: its raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The settings were complete. `secret_args` are the positions in the argument list
// of every --key and --tls-pass value, so the caller can wipe them from memory
// other local users can read.
struct Settings {
  ServerConfig config;
  std::vector<std::size_t> secret_args;
};

// -h or --help was met: the help text is due on standard output, exit code 0.
struct HelpRequested {};

// A usage error: `message` (without line feed) is due on standard error, then, when
// `help_follows`, the help text on standard output; exit code 2.
struct UsageError {
  std::string message;
  bool help_follows = false;
  bool operator==(const UsageError&) const = default;
};

using SettingsOutcome = std::variant<Settings, HelpRequested, UsageError>;

// The help text, every line ended by a line feed.
std::string_view help_text();

// Pure: reads the environment through `env`, then walks `args` (the program path
// first, which is skipped) from left to right. Prints nothing.
SettingsOutcome build_settings(const EnvLookup& env, const std::vector<std::string>& args);

// The process's own settings: builds them from the real environment and argv,
// prints the help or the usage error, and overwrites the bytes of the --key and
// --tls-pass values inside argv so that the process list no longer shows them.
// Gives the settings, or the exit code the program must end with.
Result<ServerConfig, int> settings_from_process(int argc, char** argv);

}  // namespace zantvelk
