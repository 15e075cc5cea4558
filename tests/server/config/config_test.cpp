/*
 * Checks how environment variables and command-line options become a ServerConfig, a help request
 * or a usage error. The build() helper feeds build_settings from a plain map and vector, so those
 * tests touch neither the process environment nor real arguments, and table rows state the
 * expected result for each input. The last test instead runs settings_from_process over a
 * hand-made argument block, because wiping a secret can only be observed in the memory that held
 * it.
 */
#include "server/config/config.hpp"

#include <cstring>
#include <map>

#include <gtest/gtest.h>

namespace zantvelk {
namespace {

using Env = std::map<std::string, std::string>;

// Puts a program name at index 0, because build_settings receives the arguments with the program
// path first. The lookup keeps two cases apart: a name missing from the map yields nullopt, while
// a name mapped to "" yields an empty string, which the rows about empty variables depend on.
SettingsOutcome build(const Env& env, std::vector<std::string> args) {
  args.insert(args.begin(), "zantvelk-server");
  return build_settings(
      [&env](const char* name) -> std::optional<std::string> {
        auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      args);
}

// Uses EXPECT rather than ASSERT because a fatal assertion can't be used in a function that
// returns a value. A wrong alternative is recorded as a failure and a default config is returned,
// so the caller's comparison still runs.
ServerConfig config_of(const SettingsOutcome& outcome) {
  EXPECT_TRUE(std::holds_alternative<Settings>(outcome));
  if (const auto* s = std::get_if<Settings>(&outcome)) return s->config;
  return {};
}

ServerConfig with(std::optional<std::string> key, std::optional<std::string> pfx = std::nullopt,
                  std::string pass = "", std::string listen = "0.0.0.0:28482") {
  return ServerConfig{std::move(listen), std::move(key), std::move(pfx), std::move(pass)};
}

// Compares the whole text, so a changed tab, column space or final newline fails. The default
// address in it must stay equal to the one with() assumes.
TEST(ServerConfigTest, HelpTextIsExact) {
  EXPECT_EQ(help_text(),
            "zantvelk-server - P2P Rendezvous (UDP/TCP) & Zero-Knowledge Relay Server\n"
            "\n"
            "USAGE:\n"
            "\tzantvelk-server [OPTIONS]\n"
            "\n"
            "OPTIONS:\n"
            "\t--listen <ADDR>      TCP+UDP address to listen on (default: 0.0.0.0:28482)\n"
            "\t--key <SECRET>       Require relay access key (or set ZANTVELK_RELAY_KEY env var)\n"
            "\t--tls-pfx <PATH>     Enable TLS with a PKCS#12 (.pfx/.p12) identity file\n"
            "\t--tls-pass <PASS>    Password for --tls-pfx (or set ZANTVELK_TLS_PASS env var)\n"
            "\t-h, --help           Print help information\n");
}

// Empty or non-UTF-8 values become nullopt for the key and the pfx, but an empty string for the
// password, which has no unset state. An option takes the next argument whatever it looks like:
// {"--listen", "--key"} gives the listen address "--key" and no error about a missing secret.
TEST(ServerConfigTest, EnvironmentAndOptionsMerge) {
  // The byte 0xff never occurs in valid UTF-8.
  const std::string bad_utf8 = "k\xff";
  const std::string surrogate = "\xed\xa0\x80";  // U+D800 written as UTF-8 is not text
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    ServerConfig expected;
  } cases[] = {
      {"defaults", {}, {}, with(std::nullopt)},
      {"env key", {{"ZANTVELK_RELAY_KEY", "k1"}}, {}, with("k1")},
      {"empty env key is unset", {{"ZANTVELK_RELAY_KEY", ""}}, {}, with(std::nullopt)},
      {"non-UTF-8 env key is unset", {{"ZANTVELK_RELAY_KEY", bad_utf8}}, {}, with(std::nullopt)},
      {"surrogate env key is unset", {{"ZANTVELK_RELAY_KEY", surrogate}}, {}, with(std::nullopt)},
      {"multibyte env key", {{"ZANTVELK_RELAY_KEY", "cl\xc3\xa9\xf0\x9f\x94\x91"}}, {},
       with("cl\xc3\xa9\xf0\x9f\x94\x91")},
      {"empty --key clears env key", {{"ZANTVELK_RELAY_KEY", "k1"}}, {"--key", ""}, with(std::nullopt)},
      {"last --key wins", {}, {"--key", "a", "--key", "b"}, with("b")},
      {"option over env", {{"ZANTVELK_RELAY_KEY", "env"}}, {"--key", "opt"}, with("opt")},
      {"env pfx", {{"ZANTVELK_TLS_PFX", "/id.p12"}}, {}, with(std::nullopt, "/id.p12")},
      {"empty env pfx is unset", {{"ZANTVELK_TLS_PFX", ""}}, {}, with(std::nullopt)},
      {"empty --tls-pfx clears env pfx", {{"ZANTVELK_TLS_PFX", "/id.p12"}}, {"--tls-pfx", ""},
       with(std::nullopt)},
      {"env pass", {{"ZANTVELK_TLS_PASS", "pw"}}, {}, with(std::nullopt, std::nullopt, "pw")},
      {"empty env pass is an empty password", {{"ZANTVELK_TLS_PASS", ""}}, {}, with(std::nullopt)},
      {"non-UTF-8 env pass is empty", {{"ZANTVELK_TLS_PASS", bad_utf8}}, {}, with(std::nullopt)},
      {"non-UTF-8 env pfx is unset", {{"ZANTVELK_TLS_PFX", bad_utf8}}, {}, with(std::nullopt)},
      {"--tls-pass without pfx", {}, {"--tls-pass", "pw"}, with(std::nullopt, std::nullopt, "pw")},
      {"empty --tls-pass over env", {{"ZANTVELK_TLS_PASS", "pw"}}, {"--tls-pass", ""}, with(std::nullopt)},
      {"--listen kept verbatim, even empty", {}, {"--listen", ""}, with(std::nullopt, std::nullopt, "", "")},
      {"value that looks like an option", {}, {"--listen", "--key"},
       with(std::nullopt, std::nullopt, "", "--key")},
      {"-h as a value", {}, {"--key", "-h"}, with("-h")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_of(build(c.env, c.args)), c.expected);
  }
}

TEST(ServerConfigTest, HelpAndUsageErrorsLeftToRight) {
  using Outcome = std::variant<HelpRequested, UsageError>;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // The variant has no Settings alternative, so a row can't expect success.
    Outcome expected;
  } cases[] = {
      {"-h", {"-h"}, HelpRequested{}},
      {"--help", {"--help"}, HelpRequested{}},
      {"help stops the walk", {"--listen", "127.0.0.1:1", "-h", "--bogus"}, HelpRequested{}},
      {"unknown before help", {"--bogus", "-h"}, UsageError{"unknown argument: --bogus", true}},
      {"--listen last", {"--listen"}, UsageError{"--listen requires an address", false}},
      {"--key last", {"--key"}, UsageError{"--key requires a secret", false}},
      {"--tls-pfx last", {"--tls-pfx"}, UsageError{"--tls-pfx requires a file path", false}},
      {"--tls-pass last", {"--tls-pass"}, UsageError{"--tls-pass requires a value", false}},
      {"option as a value, then its value is unknown", {"--key", "--listen", "0.0.0.0:1"},
       UsageError{"unknown argument: 0.0.0.0:1", true}},
      {"equals form", {"--listen=0.0.0.0:1"}, UsageError{"unknown argument: --listen=0.0.0.0:1", true}},
      {"no abbreviation", {"--list", "x"}, UsageError{"unknown argument: --list", true}},
      {"case-sensitive", {"--KEY", "x"}, UsageError{"unknown argument: --KEY", true}},
      {"no combined short options", {"-hv"}, UsageError{"unknown argument: -hv", true}},
      {"empty argument", {""}, UsageError{"unknown argument: ", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = build({}, c.args);
    if (std::holds_alternative<HelpRequested>(c.expected)) {
      EXPECT_TRUE(std::holds_alternative<HelpRequested>(outcome));
    } else {
      const auto* usage = std::get_if<UsageError>(&outcome);
      // Must be fatal, since the next line dereferences the pointer.
      ASSERT_NE(usage, nullptr);
      EXPECT_EQ(*usage, std::get<UsageError>(c.expected));
    }
  }
}

TEST(ServerConfigTest, SecretValuesAreLocatedForWiping) {
  // Counting from the inserted program name: 1 is --key, 2 "a", 5 --tls-pass, 6 "p", 7 --key and 8
  // "b". The listen address at 4 and the pfx path at 10 are not secrets and must not be listed.
  auto outcome = build({}, {"--key", "a", "--listen", "x:1", "--tls-pass", "p", "--key", "b", "--tls-pfx", "f"});
  const auto* settings = std::get_if<Settings>(&outcome);
  ASSERT_NE(settings, nullptr);
  // Positions count the program path as 0; an overridden secret is wiped too.
  EXPECT_EQ(settings->secret_args, (std::vector<std::size_t>{2, 6, 8}));
}

TEST(ServerConfigTest, ProcessSettingsWipeSecretsInPlace) {
  // One contiguous block, as the kernel lays out a process's arguments. The
  // literal is split before "127" so that "\0" "1" does not read as an octal escape.
  char block[] = "zantvelk-server\0--key\0s3cr3t\0--tls-pass\0p4ss\0--listen\0"
                 "127.0.0.1:0";
  std::vector<char*> argv;
  // Steps over each argument and its terminator. The array size includes the NUL that ends the
  // literal, so the walk stops exactly at the end of the block, with seven entries.
  for (char* p = block; p < block + sizeof block; p += std::strlen(p) + 1) argv.push_back(p);
  // The explicit length keeps the embedded NULs; without it the copy would end after the program
  // name. It must be taken before the call below changes the block.
  const std::string before(block, sizeof block);

  auto config = settings_from_process(static_cast<int>(argv.size()), argv.data());
  ASSERT_TRUE(config.has_value());
  // Checked after the wipe, so the config must hold its own copies and not point into the block.
  EXPECT_EQ(config->relay_key, "s3cr3t");
  EXPECT_EQ(config->tls_pass, "p4ss");
  EXPECT_EQ(config->listen, "127.0.0.1:0");

  std::string expected = before;
  for (std::string_view secret : {"s3cr3t", "p4ss"}) {
    auto at = expected.find(secret);
    // Overwrites with the same number of zero bytes, six for "s3cr3t" and four for "p4ss", so the
    // other arguments keep their positions.
    expected.replace(at, secret.size(), std::string(secret.size(), '\0'));
  }
  // Comparing the entire block also proves that option names and the listen address were left
  // untouched.
  EXPECT_EQ(std::string(block, sizeof block), expected);
}

}  // namespace
}  // namespace zantvelk
