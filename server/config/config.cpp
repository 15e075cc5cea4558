/*
 * Turns the environment and the command line into one settings value, or into an exit code when
 * the program has to stop at once. The parsing half gets its environment lookup as a function and
 * touches no process state, so it can be run on made-up input. The process half feeds it the real
 * environment and a copy of argv, then acts on which of the three outcomes came back. Positions of
 * secret values travel with the settings, because the wiping has to wait until those values are
 * copied.
 */
#include "server/config/config.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "proto/packet.hpp"

namespace zantvelk {
namespace {

// Must not be less than the longest option text, since the padding is an unsigned subtraction that
// would wrap to a huge count. The longest now, "--tls-pass <PASS>", has 17 characters and gets 4
// spaces.
constexpr std::size_t HELP_OPTION_WIDTH = 21;

std::string make_help_text() {
  struct OptionLine {
    std::string_view option;
    std::string_view description;
  };
  constexpr OptionLine OPTIONS[] = {
      {"--listen <ADDR>", "TCP+UDP address to listen on (default: 0.0.0.0:28482)"},
      {"--key <SECRET>", "Require relay access key (or set ZANTVELK_RELAY_KEY env var)"},
      {"--tls-pfx <PATH>", "Enable TLS with a PKCS#12 (.pfx/.p12) identity file"},
      {"--tls-pass <PASS>", "Password for --tls-pfx (or set ZANTVELK_TLS_PASS env var)"},
      {"-h, --help", "Print help information"},
  };
  std::string text =
      "zantvelk-server - P2P Rendezvous (UDP/TCP) & Zero-Knowledge Relay Server\n"
      "\n"
      "USAGE:\n"
      "\tzantvelk-server [OPTIONS]\n"
      "\n"
      "OPTIONS:\n";
  for (const auto& line : OPTIONS) {
    text += '\t';
    text += line.option;
    text.append(HELP_OPTION_WIDTH - line.option.size(), ' ');
    text += line.description;
    text += '\n';
  }
  return text;
}

// A variable counts only when it is set and valid text.
std::optional<std::string> text_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value) return std::nullopt;
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value->data()), value->size());
  if (!is_valid_utf8(bytes)) return std::nullopt;
  return value;
}

// Keeps the rule that an optional setting is never empty when present. An empty --key value
// therefore also clears a key taken from the environment.
std::optional<std::string> non_empty(std::string value) {
  if (value.empty()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view help_text() {
  // Built on the first call and kept until the process ends, so the returned view stays valid.
  static const std::string text = make_help_text();
  return text;
}

SettingsOutcome build_settings(const EnvLookup& env, const std::vector<std::string>& args) {
  Settings settings;
  ServerConfig& config = settings.config;

  // The environment first, so that every option given on the command line wins.
  if (auto key = text_variable(env, "ZANTVELK_RELAY_KEY")) config.relay_key = non_empty(*key);
  if (auto pfx = text_variable(env, "ZANTVELK_TLS_PFX")) config.tls_pfx = non_empty(*pfx);
  if (auto pass = text_variable(env, "ZANTVELK_TLS_PASS")) config.tls_pass = *pass;

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes effect only when the walk reaches it: an earlier bad argument is reported instead, and
    // in "--key -h" the -h is the key.
    if (arg == "-h" || arg == "--help") return HelpRequested{};

    // This chain also rejects unknown names, so the last branch of the second chain can only be
    // --tls-pass. A new option needs a branch in both.
    const char* missing_value = nullptr;
    if (arg == "--listen") {
      missing_value = "--listen requires an address";
    } else if (arg == "--key") {
      missing_value = "--key requires a secret";
    } else if (arg == "--tls-pfx") {
      missing_value = "--tls-pfx requires a file path";
    } else if (arg == "--tls-pass") {
      missing_value = "--tls-pass requires a value";
    } else {
      return UsageError{"unknown argument: " + arg, true};
    }
    if (i + 1 == args.size()) return UsageError{missing_value, false};

    // The next argument is the value whatever it looks like, even an option name.
    const std::string& value = args[++i];
    if (arg == "--listen") {
      config.listen = value;
    } else if (arg == "--key") {
      config.relay_key = non_empty(value);
      // By now i is at the value, not the option: 2 for "prog --key k". A repeated option records
      // each of its values, though the last one wins.
      settings.secret_args.push_back(i);
    } else if (arg == "--tls-pfx") {
      config.tls_pfx = non_empty(value);
    } else {
      config.tls_pass = value;
      settings.secret_args.push_back(i);
    }
  }
  return settings;
}

Result<ServerConfig, int> settings_from_process(int argc, char** argv) {
  // Copied one to one, so a position in args is the same position in argv; the wipe below depends
  // on it.
  std::vector<std::string> args(argv, argv + argc);
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  auto outcome = build_settings(env, args);

  if (std::holds_alternative<HelpRequested>(outcome)) {
    std::fwrite(help_text().data(), 1, help_text().size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  if (auto* usage = std::get_if<UsageError>(&outcome)) {
    std::fprintf(stderr, "%s\n", usage->message.c_str());
    std::fflush(stderr);
    if (usage->help_follows) {
      std::fwrite(help_text().data(), 1, help_text().size(), stdout);
      std::fflush(stdout);
    }
    return 2;
  }

  // Cannot throw: the other two alternatives have returned above.
  auto& settings = std::get<Settings>(outcome);
  // Secrets on the command line are readable by every local user through the
  // process list (/proc/PID/cmdline). The settings hold their own copies now, so
  // zero the original bytes in place; the lengths stay, nothing else moves.
  for (std::size_t i : settings.secret_args) {
    std::memset(argv[i], 0, std::strlen(argv[i]));
  }
  // The move is spelled out because settings is a reference into outcome, which a plain return
  // would copy from.
  return std::move(settings.config);
}

}  // namespace zantvelk
