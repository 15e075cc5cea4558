// The packaging files: the systemd unit passes systemd's own checks and the man
// pages render without a single roff warning.

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace zantvelk {
namespace {

using namespace std::chrono_literals;

const std::string PACKAGING = std::string(ZV_SOURCE_DIR) + "/packaging/";

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A program in PATH, or "" when there is none.
std::string find_program(const std::string& name) {
  auto r = test::run_process("/bin/sh", {"-c", "command -v \"$0\"", name}, test::clean_environment(), 10s);
  if (r.exit_code != 0) return "";
  return r.out.substr(0, r.out.find('\n'));
}

TEST(Packaging, SystemdUnitVerifies) {
  std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  // verify insists that ExecStart names an existing file: point it at this build.
  std::string unit = read_file(PACKAGING + "zantvelk-server.service");
  ASSERT_FALSE(unit.empty());
  auto at = unit.find("/usr/bin/zantvelk-server");
  ASSERT_NE(at, std::string::npos);
  unit.replace(at, std::string("/usr/bin/zantvelk-server").size(), ZV_SERVER_BIN);
  test::TempDir dir;
  std::string path = dir.file("zantvelk-server.service");
  std::ofstream(path) << unit;

  // --man=no: the man page is not installed on a build machine.
  auto r = test::run_process(analyze, {"verify", "--man=no", path}, test::clean_environment(), 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("zantvelk-server.service"), std::string::npos) << r.err;

  for (auto line : {"DynamicUser=yes", "EnvironmentFile=/etc/zantvelk/server.env", "LimitNOFILE=65536",
                    "NoNewPrivileges=yes", "ProtectSystem=strict", "RestrictAddressFamilies=AF_INET AF_INET6",
                    "CapabilityBoundingSet=\n", "Restart=on-failure"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos);
  }
  // Secrets never appear on the command line.
  auto exec = unit.substr(unit.find("ExecStart="));
  exec = exec.substr(0, exec.find('\n'));
  EXPECT_EQ(exec.find("--key"), std::string::npos);
  EXPECT_EQ(exec.find("--tls-pass"), std::string::npos);
}

TEST(Packaging, ManPagesRenderCleanly) {
  std::string groff = find_program("groff");
  std::string man = find_program("man");
  if (groff.empty() && man.empty()) GTEST_SKIP() << "neither groff nor man is installed";
  for (auto page : {"zantvelk-server.1", "zantvelk-velk.1"}) {
    SCOPED_TRACE(page);
    std::string path = PACKAGING + page;
    if (!groff.empty()) {
      // -ww: every warning; -z: no output, only the diagnostics.
      auto r = test::run_process(groff, {"-man", "-Tutf8", "-ww", "-z", path}, test::clean_environment(), 30s);
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(r.err, "");
    }
    if (!man.empty()) {
      auto env = test::clean_environment();
      env.push_back("MANWIDTH=80");
      auto r = test::run_process(man, {"-l", path}, env, 30s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
      EXPECT_NE(r.out.find("ENVIRONMENT"), std::string::npos);
    }
  }
}

TEST(Packaging, ServerPageCarriesTheServersOptionTexts) {
  std::string page = read_file(PACKAGING + "zantvelk-server.1");
  for (auto text : {"TCP+UDP address to listen on (default: 0.0.0.0:28482).",
                    "Require relay access key (or set ZANTVELK_RELAY_KEY env var).",
                    "Enable TLS with a PKCS#12 (.pfx/.p12) identity file.",
                    "Password for \\-\\-tls\\-pfx (or set ZANTVELK_TLS_PASS env var).", "Print help information."}) {
    SCOPED_TRACE(text);
    EXPECT_NE(page.find(text), std::string::npos);
  }
}

}  // namespace
}  // namespace zantvelk
