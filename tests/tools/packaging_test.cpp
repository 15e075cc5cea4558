// The packaging files: the systemd units pass systemd's own checks, an install
// under any prefix gives units that start the installed binaries, and the man
// pages render without a single roff warning.

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/ops/metrics.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_dir.hpp"

#ifndef ZV_VELK_BIN
#define ZV_VELK_BIN ""
#endif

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

// Every value of `key` in a unit file, in order.
std::vector<std::string> unit_values(const std::string& unit, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// A duration as systemd writes it here: a number with "s" or nothing after it.
int seconds_of(const std::string& value) { return std::stoi(value); }

// The program of an ExecStart= line, without the quotes systemd allows around it.
std::string exec_program(const std::string& exec_start) {
  if (!exec_start.empty() && exec_start.front() == '"') return exec_start.substr(1, exec_start.find('"', 1) - 1);
  return exec_start.substr(0, exec_start.find(' '));
}

// Whether this build was configured to install zantvelk-bench with the rest
// (its CMake cache says ZV_INSTALL_BENCH=ON).
bool bench_installed_with_the_rest() {
  std::istringstream cache(read_file(std::string(ZV_BINARY_DIR) + "/CMakeCache.txt"));
  for (std::string line; std::getline(cache, line);) {
    if (line.rfind("ZV_INSTALL_BENCH:", 0) == 0) {
      const std::string value = line.substr(line.find('=') + 1);
      return value == "ON" || value == "1" || value == "TRUE" || value == "YES";
    }
  }
  return false;
}

// `systemd-analyze verify` of `unit_path` (the instance path for a template):
// its exit code must be 0 and it must say nothing about the unit.
void expect_verifies(const std::string& analyze, const std::string& unit_path, const std::string& unit_name) {
  // --man=no: the man pages are not installed on a build machine.
  auto r = test::run_process(analyze, {"verify", "--man=no", unit_path}, test::clean_environment(), 60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find(unit_name), std::string::npos) << r.err;
}

// The unit from packaging/ with its ExecStart pointing at this build, since
// verify insists that the program exists; written as `name` into `dir`.
std::string unit_for_this_build(const test::TempDir& dir, const std::string& name, const std::string& binary,
                                const std::string& built) {
  std::string unit = read_file(PACKAGING + name);
  auto at = unit.find("ExecStart=/usr/bin/" + binary);
  EXPECT_NE(at, std::string::npos) << name;
  if (at != std::string::npos) unit.replace(at + 10, std::string("/usr/bin/" + binary).size(), built);
  std::ofstream(dir.file(name)) << unit;
  return unit;
}

TEST(Packaging, ServerUnitVerifies) {
  std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  test::TempDir dir;
  std::string unit = unit_for_this_build(dir, "zantvelk-server.service", "zantvelk-server", ZV_SERVER_BIN);
  expect_verifies(analyze, dir.file("zantvelk-server.service"), "zantvelk-server.service");
  {
    // The same with the commented-out TLS settings switched on, as the unit says.
    test::TempDir tls_dir;
    std::string with_tls = std::regex_replace(unit, std::regex("\n# TLS: ([A-Za-z]+=)"), "\n$1");
    EXPECT_NE(with_tls, unit);
    std::ofstream(tls_dir.file("zantvelk-server.service")) << with_tls;
    expect_verifies(analyze, tls_dir.file("zantvelk-server.service"), "zantvelk-server.service");
  }

  for (auto line : {"DynamicUser=yes", "EnvironmentFile=-/etc/zantvelk/server.env", "LimitNOFILE=65536",
                    "NoNewPrivileges=yes", "ProtectSystem=strict", "RestrictAddressFamilies=AF_INET AF_INET6",
                    "CapabilityBoundingSet=\n", "Restart=on-failure", "ExecReload=kill -HUP $MAINPID\n",
                    "Environment=ZANTVELK_LOG=info\n", "Environment=ZANTVELK_METRICS=127.0.0.1:9464\n"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(unit.find(line), std::string::npos);
  }
  // Secrets never appear on the command line.
  auto exec = unit_values(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0].find("--key"), std::string::npos);
  EXPECT_EQ(exec[0].find("--tls-pass"), std::string::npos);
}

TEST(Packaging, ServerUnitTimingHolds) {
  std::string unit = read_file(PACKAGING + "zantvelk-server.service");
  auto grace = unit_values(unit, "Environment");
  std::erase_if(grace, [](const std::string& v) { return v.rfind("ZANTVELK_GRACE=", 0) != 0; });
  ASSERT_EQ(grace.size(), 1u);
  auto stop = unit_values(unit, "TimeoutStopSec");
  ASSERT_EQ(stop.size(), 1u);
  // A drain of the full grace must end before systemd sends SIGKILL.
  EXPECT_GT(seconds_of(stop[0]), std::stoi(grace[0].substr(grace[0].find('=') + 1)));

  auto restart = unit_values(unit, "RestartSec");
  auto interval = unit_values(unit, "StartLimitIntervalSec");
  auto burst = unit_values(unit, "StartLimitBurst");
  ASSERT_EQ(restart.size(), 1u);
  ASSERT_EQ(interval.size(), 1u);
  ASSERT_EQ(burst.size(), 1u);
  // Automatic restarts, one per RestartSec, never fill the burst within the
  // interval, so a restart loop goes on until its cause goes away.
  EXPECT_GT(seconds_of(restart[0]) * std::stoi(burst[0]), seconds_of(interval[0]));
}

TEST(Packaging, VelkOnlineTemplateVerifies) {
  std::string analyze = find_program("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  if (std::string(ZV_VELK_BIN).empty()) GTEST_SKIP() << "zantvelk-velk is not part of this build";
  test::TempDir dir;
  std::string unit = unit_for_this_build(dir, "zantvelk-velk-online@.service", "zantvelk-velk", ZV_VELK_BIN);
  // A template is verified through one of its instances.
  expect_verifies(analyze, dir.file("zantvelk-velk-online@host.service"), "zantvelk-velk-online@");

  auto exec = unit_values(unit, "ExecStart");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_NE(exec[0].find(" online --key /etc/zantvelk/velk/%i.key "), std::string::npos) << exec[0];
  EXPECT_EQ(exec[0].find("--relay-key"), std::string::npos);
  EXPECT_EQ(unit_values(unit, "EnvironmentFile"), std::vector<std::string>{"/etc/zantvelk/velk/%i.env"});
  // The key is read and locked in place, not copied in as a credential.
  EXPECT_TRUE(unit_values(unit, "LoadCredential").empty());
  EXPECT_TRUE(unit_values(unit, "DynamicUser").empty());
}

// `cmake --install` of this build: each unit's ExecStart names the binary where
// that very install put it, whatever prefix it was given after configuring.
TEST(Packaging, InstalledUnitsNameTheInstalledBinaries) {
  std::string cmake = find_program("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not installed";
  if (std::string(ZV_VELK_BIN).empty()) GTEST_SKIP() << "zantvelk-velk is not part of this build";
  std::string analyze = find_program("systemd-analyze");
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string prefix;
    std::string destdir;  // empty: none
  };
  const std::vector<Case> cases = {
      {"one prefix", dir.file("first"), ""},
      {"another prefix, with a space", dir.file("second prefix"), ""},
      {"packaging: /usr into a staging tree", "/usr", dir.file("stage")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = test::clean_environment();
    if (!c.destdir.empty()) env.push_back("DESTDIR=" + c.destdir);
    auto r = test::run_process(cmake, {"--install", ZV_BINARY_DIR, "--prefix", c.prefix}, env, 120s);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string root = c.destdir + c.prefix;

    struct Unit {
      std::string file;
      std::string binary;
    };
    for (const Unit& u : {Unit{"zantvelk-server.service", "zantvelk-server"},
                          Unit{"zantvelk-velk-online@.service", "zantvelk-velk"}}) {
      SCOPED_TRACE(u.file);
      std::string unit = read_file(root + "/lib/systemd/system/" + u.file);
      ASSERT_FALSE(unit.empty());
      auto exec = unit_values(unit, "ExecStart");
      ASSERT_EQ(exec.size(), 1u);
      EXPECT_EQ(exec_program(exec[0]), c.prefix + "/bin/" + u.binary);
      EXPECT_EQ(::access((root + "/bin/" + u.binary).c_str(), X_OK), 0) << root + "/bin/" + u.binary;
      // Nothing else in the unit changes.
      std::string source = read_file(PACKAGING + u.file);
      EXPECT_EQ(unit.size() - exec[0].size(), source.size() - unit_values(source, "ExecStart")[0].size());
    }
    // The load generator only on request (ZV_INSTALL_BENCH, off by default).
    EXPECT_EQ(::access((root + "/bin/zantvelk-bench").c_str(), F_OK) == 0, bench_installed_with_the_rest())
        << root + "/bin/zantvelk-bench";
    // Where no DESTDIR stands between, the installed units verify as they are.
    if (c.destdir.empty() && !analyze.empty()) {
      const std::string units = root + "/lib/systemd/system/";
      expect_verifies(analyze, units + "zantvelk-server.service", "zantvelk-server.service");
      expect_verifies(analyze, units + "zantvelk-velk-online@host.service", "zantvelk-velk-online@");
    }
  }
}

// The other way to ask for the load generator: its install component, alone.
TEST(Packaging, TheLoadGeneratorInstallsOnRequest) {
  std::string cmake = find_program("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not installed";
  if (std::string(ZV_VELK_BIN).empty()) GTEST_SKIP() << "the tools are not part of this build";
  test::TempDir dir;
  auto r = test::run_process(cmake, {"--install", ZV_BINARY_DIR, "--prefix", dir.file("p"), "--component", "bench"},
                             test::clean_environment(), 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(::access(dir.file("p/bin/zantvelk-bench").c_str(), X_OK), 0);
  // Nothing else comes with it.
  EXPECT_NE(::access(dir.file("p/bin/zantvelk-server").c_str(), F_OK), 0);
  EXPECT_NE(::access(dir.file("p/lib").c_str(), F_OK), 0);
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

// `promtool test rules` input: each alert of the example rules fires on the
// series that should raise it, and only on those.
const char* const ALERT_RULE_CASES = R"(
rule_files:
  - RULES
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'up{job="zantvelk-server",instance="a"}'
        values: '1 1 0 0 0 0 0'
      - series: 'up{job="zantvelk-server",instance="b"}'
        values: '1 1 1 1 1 1 1'
      - series: 'zantvelk_accepting{job="zantvelk-server",instance="b"}'
        values: '1 0 0 0 0 0 0'
      - series: 'zantvelk_accepting{job="zantvelk-server",instance="c"}'
        values: '1 1 1 1 1 1 1'
      - series: 'zantvelk_cluster_linked{job="zantvelk-server",instance="c"}'
        values: '1 1 0 0 0 0 0'
      - series: 'zantvelk_cluster_linked{job="zantvelk-server",instance="d"}'
        values: '1 1 1 1 1 1 1'
      - series: 'zantvelk_tls_certificate_expiry_timestamp_seconds{job="zantvelk-server",instance="a"}'
        values: '864000x20'
      - series: 'zantvelk_tls_certificate_expiry_timestamp_seconds{job="zantvelk-server",instance="b"}'
        values: '2592000x20'
      - series: 'zantvelk_log_lines_dropped_total{job="zantvelk-server",instance="b"}'
        values: '0 0 0 5 5 5 5'
    alert_rule_test:
      - eval_time: 6m
        alertname: ZantvelkServerDown
        exp_alerts:
          - exp_labels: {severity: critical, job: zantvelk-server, instance: a}
            exp_annotations:
              summary: "zantvelk-server a is down"
              description: "Prometheus has not reached a for 2 minutes."
      - eval_time: 6m
        alertname: ZantvelkServerNotReady
        exp_alerts:
          - exp_labels: {severity: critical, job: zantvelk-server, instance: b}
            exp_annotations:
              summary: "zantvelk-server b is not ready"
              description: "Not accepting connections, or cut off from its cluster, for 2 minutes."
          - exp_labels: {severity: critical, job: zantvelk-server, instance: c}
            exp_annotations:
              summary: "zantvelk-server c is not ready"
              description: "Not accepting connections, or cut off from its cluster, for 2 minutes."
      - eval_time: 15m
        alertname: ZantvelkTlsCertificateExpiring
        exp_alerts:
          - exp_labels: {severity: warning, job: zantvelk-server, instance: a}
            exp_annotations:
              summary: "The TLS certificate of a expires within 14 days"
              description: "Renew the archive and reload (systemctl reload zantvelk-server)."
      - eval_time: 6m
        alertname: ZantvelkLogLinesDropped
        exp_alerts:
          - exp_labels: {severity: warning, job: zantvelk-server, instance: b}
            exp_annotations:
              summary: "zantvelk-server b dropped log lines"
              description: "Lower ZANTVELK_LOG or find what slows the journal."
  # A day of a few refusals, then a burst.
  - interval: 1m
    input_series:
      - series: 'zantvelk_refusals_total{job="zantvelk-server",instance="a",reason="invalid_relay_key"}'
        values: '0+1x1500 1500+120x30'
    alert_rule_test:
      - eval_time: 1490m
        alertname: ZantvelkRefusalsSurging
        exp_alerts: []
      - eval_time: 1530m
        alertname: ZantvelkRefusalsSurging
        exp_alerts:
          - exp_labels: {severity: warning, job: zantvelk-server, instance: a}
            exp_annotations:
              summary: "Refusals surging on a"
              description: "zantvelk_refusals_total by reason, and the journal's refused lines (level=warn), tell who and why."
)";

TEST(Packaging, AlertRulesPassPromtoolAndFireOnTheirCases) {
  std::string promtool = find_program("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed";
  const std::string rules = PACKAGING + "zantvelk-server.rules.yml";
  auto check = test::run_process(promtool, {"check", "rules", rules}, test::clean_environment(), 60s);
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

  test::TempDir dir;
  std::string cases = ALERT_RULE_CASES;
  cases.replace(cases.find("RULES"), 5, rules);
  std::ofstream(dir.file("cases.yml")) << cases;
  auto run = test::run_process(promtool, {"test", "rules", dir.file("cases.yml")}, test::clean_environment(), 60s);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;

  // Every series the rules name is one the server exposes.
  metrics::set_cluster_linked(true);
  metrics::set_certificate_expiry(1893456000);
  const std::string exposition = metrics::render();
  const std::string text = read_file(rules);
  const std::regex name(R"(\b((zantvelk|process)_[a-z_]+)\{)");
  int named = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it, ++named) {
    const std::string series = (*it)[1];
    const bool exposed = exposition.find("\n" + series + " ") != std::string::npos ||
                         exposition.find("\n" + series + "{") != std::string::npos;
    EXPECT_TRUE(exposed) << series;
  }
  EXPECT_GE(named, 6);
}

}  // namespace
}  // namespace zantvelk
