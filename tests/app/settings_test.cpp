// The settings as the real binary shows them: help, usage errors, exit codes,
// and the environment rules as seen in the banner.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/identity_files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk {
namespace {

using namespace std::chrono_literals;
using test::Process;
using test::run_process;

// Runs the server binary with chosen arguments and environment variables and compares what it
// prints and how it ends. The first test lets each run end by itself and compares exit code,
// stdout and stderr whole, with this text as the exact help output. The banner test starts servers
// that would keep running, so its helpers read one line, stop the process and hand back what was
// seen. It then checks only the start and the tail of the banner, because the port between them
// differs from run to run.
const std::string HELP =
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
    "\t-h, --help           Print help information\n";

// Appends the extra NAME=value entries after the base ones and replaces nothing, so a name already
// in the base would appear twice.
std::vector<std::string> env_with(std::vector<std::string> extra) {
  auto env = test::clean_environment();
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(SettingsTest, HelpAndUsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"-h", {"-h"}, 0, HELP, ""},
      {"--help", {"--help"}, 0, HELP, ""},
      {"help after a valid option stops the walk", {"--listen", "127.0.0.1:0", "-h", "--bogus"}, 0, HELP, ""},
      {"unknown before help", {"--bogus", "-h"}, 2, HELP, "unknown argument: --bogus\n"},
      {"misspelt option", {"--lisen", "127.0.0.1:0"}, 2, HELP, "unknown argument: --lisen\n"},
      {"equals form", {"--listen=127.0.0.1:0"}, 2, HELP, "unknown argument: --listen=127.0.0.1:0\n"},
      {"option name taken as the key", {"--key", "--listen", "127.0.0.1:0"}, 2, HELP,
       "unknown argument: 127.0.0.1:0\n"},
      {"--listen last", {"--listen"}, 2, "", "--listen requires an address\n"},
      {"--key last", {"--listen", "127.0.0.1:0", "--key"}, 2, "", "--key requires a secret\n"},
      {"--tls-pfx last", {"--tls-pfx"}, 2, "", "--tls-pfx requires a file path\n"},
      {"--tls-pass last", {"--tls-pass"}, 2, "", "--tls-pass requires a value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_process(ZV_SERVER_BIN, c.args, env_with({}), 10s);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// What a server started with these settings says first: its banner, or its
// failure line and exit code. Only the process started here is killed.
struct FirstWords {
  std::optional<std::string> banner;
  std::optional<int> exit_code;  // when it ended without a banner
  std::string err;
};

FirstWords first_words_once(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  Process server(ZV_SERVER_BIN, args, env);
  FirstWords words;
  if (!server.started()) {
    // ASSERT macros need a void function, so the failure is recorded here and the empty result
    // returned by hand.
    ADD_FAILURE() << server.start_error();
    return words;
  }
  words.banner = server.wait_for_stdout_line(10s);
  // A server that printed its banner keeps running, so waiting for its exit would only use up the
  // ten seconds.
  if (!words.banner) words.exit_code = server.wait_exit(10s);
  server.kill();
  words.err = server.err();
  return words;
}

// Port 0 gives TCP a free port, but another program on this machine may hold the
// same UDP port; then the server rightly says "TCP only". Try a fresh port then.
FirstWords first_words(std::vector<std::string> args, const std::vector<std::string>& env) {
  FirstWords words;
  for (int attempt = 0; attempt < 3; ++attempt) {
    words = first_words_once(args, env);
    // A missing banner is a result too and is not tried again. If the third attempt still says
    // "TCP only", it is returned as it is and the caller's tail check fails.
    if (!words.banner || words.banner->find("TCP only (Relay)") == std::string::npos) break;
  }
  return words;
}

// Has no "[TLS]" after the mode, so a match also proves that TLS is off.
std::string plain_banner_tail(const std::string& key_protection) {
  return " | Mode: TCP+UDP (P2P + Relay) | Key protection: " + key_protection;
}

// The certificate and the archive are made once for the suite, and the cases only pass the
// archive's path to the server.
class SettingsBannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir;
    auto id = test::make_certificate(dir_->path().string(), "server");
    ASSERT_TRUE(id);
    auto archive = test::export_pkcs12(dir_->path().string(), "server", *id, "pw");
    ASSERT_TRUE(archive);
    archive_ = *archive;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static inline test::TempDir* dir_ = nullptr;
  static inline std::string archive_;
};

TEST_F(SettingsBannerTest, EnvironmentAndOptionsAsTheBannerShowsThem) {
  const std::string missing = dir_->file("missing.p12");
  // The bytes 0xff and 0xfe never occur in UTF-8, and neither is a NUL that would cut the
  // environment entry short.
  const std::string not_text = "\xff\xfe";
  const std::string missing_line = "failed to read --tls-pfx " + missing + ": No such file or directory\n";
  // Only this prefix is compared; the reason that follows it is left open.
  const std::string wrong_password = "invalid PKCS#12 identity: ";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string banner_tail;  // empty: no banner, exit 1 with `err_prefix`
    std::string err_prefix;
  } cases[] = {
      {"defaults", {}, {}, plain_banner_tail("OPEN (no key)"), ""},
      {"env key", {"ZANTVELK_RELAY_KEY=k"}, {}, plain_banner_tail("ENABLED"), ""},
      {"empty env key", {"ZANTVELK_RELAY_KEY="}, {}, plain_banner_tail("OPEN (no key)"), ""},
      {"env key not UTF-8", {"ZANTVELK_RELAY_KEY=" + not_text}, {}, plain_banner_tail("OPEN (no key)"), ""},
      {"empty --key clears env key", {"ZANTVELK_RELAY_KEY=k"}, {"--key", ""}, plain_banner_tail("OPEN (no key)"),
       ""},
      {"--key", {}, {"--key", "a", "--key", "b"}, plain_banner_tail("ENABLED"), ""},
      {"--tls-pass alone leaves TLS off", {}, {"--tls-pass", "x"}, plain_banner_tail("OPEN (no key)"), ""},
      {"env pfx", {"ZANTVELK_TLS_PFX=" + missing}, {}, "", missing_line},
      {"empty env pfx", {"ZANTVELK_TLS_PFX="}, {}, plain_banner_tail("OPEN (no key)"), ""},
      {"env pfx not UTF-8", {"ZANTVELK_TLS_PFX=/tmp/" + not_text}, {}, plain_banner_tail("OPEN (no key)"), ""},
      {"empty --tls-pfx clears env pfx", {"ZANTVELK_TLS_PFX=" + missing}, {"--tls-pfx", ""},
       plain_banner_tail("OPEN (no key)"), ""},
      {"env password", {"ZANTVELK_TLS_PFX=" + archive_, "ZANTVELK_TLS_PASS=pw"}, {},
       " | Mode: TCP+UDP (P2P + Relay) [TLS] | Key protection: OPEN (no key)", ""},
      {"--tls-pass over env password", {"ZANTVELK_TLS_PFX=" + archive_, "ZANTVELK_TLS_PASS=pw"},
       {"--tls-pass", "nope"}, "", wrong_password},
      {"env password not UTF-8 is empty", {"ZANTVELK_TLS_PFX=" + archive_, "ZANTVELK_TLS_PASS=" + not_text}, {},
       "", wrong_password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Port 0 comes first in each case, so every retry in first_words can get a different port.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto words = first_words(args, env_with(c.env));
    if (c.banner_tail.empty()) {
      // The banner is dereferenced only when the check fails, which is when there is one.
      EXPECT_FALSE(words.banner) << *words.banner;
      // An empty optional is not equal to 1, so a server that neither spoke nor ended in time
      // fails here.
      EXPECT_EQ(words.exit_code, 1);
      EXPECT_TRUE(words.err.starts_with(c.err_prefix)) << words.err;
      continue;
    }
    // Has to be fatal, since the next checks dereference the banner; the remaining cases are then
    // not run.
    ASSERT_TRUE(words.banner) << words.err;
    EXPECT_TRUE(words.banner->starts_with("zantvelk-server listening on 127.0.0.1:")) << *words.banner;
    EXPECT_TRUE(words.banner->ends_with(c.banner_tail)) << *words.banner;
  }
}

}  // namespace
}  // namespace zantvelk
