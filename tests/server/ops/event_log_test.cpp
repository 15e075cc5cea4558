/*
 * Exercises the log from the calling threads to the finished file: tests start it on a temporary
 * file, emit events or summaries, stop it and check the lines read back. The log is state of the
 * whole process, so the fixture stops it after each test. Lines pass through a bounded queue and
 * summaries gather counts before they are written, so the file is complete only after the stop.
 * For the same reason the flood tests add up counts instead of expecting a fixed number of lines.
 */
#include "server/ops/event_log.hpp"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zantvelk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, so a missing log shows up as
// zero lines.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline that ends the last line adds no empty entry, and empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  // Runs even after a failed assertion, so the next test does not find the log running. It often
  // comes after a stop the test made itself, or with no start at all, so stop must accept both.
  void TearDown() override { log::stop(); }

  // Starts the log into a file of the test's own.
  void start(log::Level level, std::size_t queue_lines = 8192) {
    log::Options options;
    options.level = level;
    options.path = path_;
    options.queue_lines = queue_lines;
    // A failure here returns from this helper only; the calling test goes on.
    ASSERT_EQ(log::start(options), std::nullopt);
  }
  // The stop must come first: it brings queued lines and pending summary counts into the file.
  std::vector<std::string> stop_and_read() {
    log::stop();
    return lines_of(read_file(path_));
  }

  // Must stay above path_, whose initializer uses it.
  test::TempDir dir_;
  std::string path_ = dir_.file("events.log");
};

TEST_F(EventLogTest, OneLogfmtLinePerEventWithUtcMillisecondTime) {
  start(log::Level::info);
  const asio::ip::tcp::endpoint v4(asio::ip::make_address("203.0.113.5"), 40112);
  const asio::ip::udp::endpoint v6(asio::ip::make_address("2001:db8::1"), 28482);
  const std::uint32_t velk = 761709175;
  log::event(log::Level::info, "registered", {{"velk", velk}, {"peer", v4}, {"gen", 7}});
  log::event(log::Level::warn, "udp", {{"from", v6}, {"ms", 1500ms}, {"tls", true}, {"delta", -3}});
  const auto lines = stop_and_read();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex ts(R"(^ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, ts)) << line;
  // Matching the end of the line fixes the order too: level, event, then the fields as the call
  // listed them.
  EXPECT_TRUE(lines[0].ends_with(" level=info event=registered velk=761709175 peer=203.0.113.5:40112 gen=7"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=warn event=udp from=[2001:db8::1]:28482 ms=1500 tls=true delta=-3"))
      << lines[1];
}

TEST_F(EventLogTest, ValuesAreQuotedWhenLogfmtNeedsIt) {
  struct Case {
    std::string value;
    std::string written;
  };
  // A space, an equals sign or an empty value only forces quotes; quotes, backslashes and control
  // characters are escaped as well. The explicit length 5 keeps the zero byte inside the last
  // value, which a plain literal would end at.
  const std::vector<Case> cases{
      {"plain", "plain"},
      {"", R"("")"},
      {"target Velk ID is offline", R"("target Velk ID is offline")"},
      {"a=b", R"("a=b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nfeed\ttab", R"("line\nfeed\ttab")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    std::string line;
    log::append_value(line, c.value);
    EXPECT_EQ(line, c.written);
  }
}

TEST_F(EventLogTest, LevelsBelowTheThresholdAreNotWritten) {
  start(log::Level::warn);
  EXPECT_TRUE(log::enabled(log::Level::error));
  EXPECT_TRUE(log::enabled(log::Level::warn));
  EXPECT_FALSE(log::enabled(log::Level::info));
  log::event(log::Level::debug, "d");
  log::event(log::Level::info, "i");
  log::event(log::Level::warn, "w");
  log::event(log::Level::error, "e");
  const auto lines = stop_and_read();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("level=warn event=w"));
  EXPECT_TRUE(lines[1].ends_with("level=error event=e"));
}

TEST_F(EventLogTest, OffWritesNothing) {
  EXPECT_FALSE(log::enabled(log::Level::error));
  log::event(log::Level::error, "never");
  log::summarised(log::Summary::admission_server);
  // Starting at the lowest level after the calls shows that they were discarded, not held back
  // until a file was open.
  start(log::Level::debug);
  const auto lines = stop_and_read();
  EXPECT_TRUE(lines.empty());
}

TEST_F(EventLogTest, TokenIsWrittenOnlyAsItsKeyedTag) {
  start(log::Level::info);
  SessionToken token{};
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xa0 + i);
  SessionToken other = token;
  // Flips one bit of the last byte, 0xaf to 0xae, so the tags must differ for nearly equal tokens.
  other[15] ^= 1;
  log::event(log::Level::info, "relay_started", {{"token", token}});
  log::event(log::Level::info, "relay_ended", {{"token", token}});
  log::event(log::Level::info, "relay_started", {{"token", other}});
  const auto lines = stop_and_read();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex tag(R"(token=([0-9a-f]{8})$)");
  std::smatch m0, m1, m2;
  ASSERT_TRUE(std::regex_search(lines[0], m0, tag)) << lines[0];
  ASSERT_TRUE(std::regex_search(lines[1], m1, tag)) << lines[1];
  ASSERT_TRUE(std::regex_search(lines[2], m2, tag)) << lines[2];
  EXPECT_EQ(m0[1], m1[1]);  // ties the start to the end
  EXPECT_NE(m0[1], m2[1]);
  // Called after the stop, so the tag of a token must still be computed with the key used for the
  // lines.
  EXPECT_EQ(m0[1], log::token_tag(token));
  // Neither the token's hex nor any 4-byte run of it shows.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("a0a1a2a3"), std::string::npos) << line;
    EXPECT_EQ(line.find("acadaeaf"), std::string::npos) << line;
  }
}

TEST_F(EventLogTest, FloodsAreSummarisedOncePerKindWithTheirCount) {
  start(log::Level::info);
  constexpr int THREADS = 4, EACH = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < EACH; ++i) {
        log::summarised(log::Summary::admission_address);
        log::summarised(log::Summary::tls_handshake_timed_out);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Passes an errno value, which the line shows as its quoted message text.
  log::summarised(log::Summary::accept_error, EMFILE);
  const auto lines = stop_and_read();
  long address = 0, timeout = 0, accept = 0;
  const std::regex count(R"( count=(\d+))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, count)) << line;
    const long n = std::stol(m[1]);
    // A kind may be spread over several lines when the writer runs during the flood, so the counts
    // are summed. The space at the end of the pattern keeps a longer value from matching.
    if (line.find("event=admission_refused limit=address ") != std::string::npos) address += n;
    if (line.find("event=tls_handshake_failed reason=timeout ") != std::string::npos) timeout += n;
    if (line.find("event=accept_error count=1 last_error=\"Too many open files\"") != std::string::npos) accept += n;
  }
  EXPECT_EQ(address, THREADS * EACH);
  EXPECT_EQ(timeout, THREADS * EACH);
  EXPECT_EQ(accept, 1);
  // 20000 events, written in a few seconds at most: at most one line per kind a second.
  EXPECT_LE(lines.size(), 9u);
}

// Four threads push 20000 lines through a queue of 16. The test relies on them outrunning the
// writer, since it demands that some lines are dropped.
TEST_F(EventLogTest, AFullQueueDropsLinesAndCountsThem) {
  start(log::Level::info, 16);
  constexpr int THREADS = 4, EACH = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) log::event(log::Level::info, "flood", {{"t", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  const auto lines = stop_and_read();
  const auto dropped = log::dropped_lines();
  EXPECT_GT(dropped, 0u);
  // Each event is either in the file or in the dropped count. A line in the file reporting the
  // loss itself would upset this sum.
  EXPECT_EQ(lines.size() + dropped, static_cast<std::size_t>(THREADS * EACH));
}

TEST_F(EventLogTest, ASummaryNamesTheLastPeerAndReasonAndTheTopAddresses) {
  auto peer = [](const std::string& ip, std::uint16_t port) {
    return asio::ip::tcp::endpoint(asio::ip::make_address(ip), port);
  };
  const auto flood = peer("198.51.100.7", 1000);
  const auto second = peer("2001:db8::5", 2000);
  std::vector<std::string> lines;
  // The once-a-second writer may split the events over two lines; then again
  // (the events take well under a millisecond, so one try nearly always does).
  for (int attempt = 0; attempt < 5 && lines.size() != 2; ++attempt) {
    start(log::Level::info);
    // One address far above the others, one well above, and a spread of
    // one-offs, more than the tally tracks.
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 10; ++i) log::summarised(log::Summary::tls_not_tls, flood, "http request");
      for (int i = 0; i < 4; ++i) log::summarised(log::Summary::tls_not_tls, second, "http request");
      log::summarised(log::Summary::tls_not_tls, peer("203.0.113." + std::to_string(round), 3000), "http request");
    }
    // Sent last on purpose: the summary must show this peer and reason, although both occur only
    // once.
    log::summarised(log::Summary::tls_not_tls, peer("192.0.2.1", 4444), "wrong version number");
    log::summarised(log::Summary::admission_address, peer("192.0.2.9", 5555));
    lines = stop_and_read();  // the next start truncates the file
  }
  ASSERT_EQ(lines.size(), 2u);
  // The order of the two summary lines is not fixed, so the TLS line is found by its content and
  // the other one is taken as the admission line.
  const std::string& tls = lines[0].find("tls_handshake_failed") != std::string::npos ? lines[0] : lines[1];
  const std::string& admission = &tls == &lines[0] ? lines[1] : lines[0];
  // 301 is 20 rounds of 10 + 4 + 1 events, plus the single one from 192.0.2.1. The third top
  // address is left open, because the remaining addresses each occurred once.
  const std::regex shape(
      R"(level=info event=tls_handshake_failed kind=not_tls count=301 reason="wrong version number" peer=192\.0\.2\.1:4444 top=198\.51\.100\.7\*(\d+),2001:db8::5\*(\d+),[0-9a-f.:]+\*\d+$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tls, m, shape)) << tls;
  // Never under their true counts, and not far over.
  EXPECT_GE(std::stoi(m[1]), 200);
  // The true counts are 20 * 10 = 200 and 20 * 4 = 80. Up to 30 more is accepted, as the tally
  // only estimates once there are more addresses than it tracks.
  EXPECT_LE(std::stoi(m[1]), 230);
  EXPECT_GE(std::stoi(m[2]), 80);
  EXPECT_LE(std::stoi(m[2]), 110);
  // Peer and top addresses are kept per kind, so nothing from the TLS flood shows here. No reason
  // was given, and the line has no reason field.
  EXPECT_TRUE(admission.ends_with(
      " level=warn event=admission_refused limit=address count=1 peer=192.0.2.9:5555 top=192.0.2.9*1"))
      << admission;
}

TEST_F(EventLogTest, AReasonALineCarriesIsCutShortAndQuoted) {
  start(log::Level::info);
  const asio::ip::tcp::endpoint from(asio::ip::make_address("192.0.2.1"), 1);
  // The newline is character 501 and falls away with the cut to 120. What remains is plain
  // letters, so the value is written without quotes.
  log::summarised(log::Summary::tls_other, from, std::string(500, 'r') + "\n");
  const auto lines = stop_and_read();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" reason=" + std::string(120, 'r') + " peer="), std::string::npos) << lines[0];
}

TEST_F(EventLogTest, EachLineMayBeginWithItsSyslogPriority) {
  // Filled in by hand because start() has no parameter for the priority prefix.
  log::Options options;
  options.level = log::Level::debug;
  options.path = path_;
  options.priority_prefix = true;
  ASSERT_EQ(log::start(options), std::nullopt);
  log::event(log::Level::error, "e");
  log::event(log::Level::warn, "w");
  log::event(log::Level::info, "i");
  log::event(log::Level::debug, "d");
  log::summarised(log::Summary::accept_error, EMFILE);
  const auto lines = stop_and_read();
  ASSERT_EQ(lines.size(), 5u);
  // The numbers are syslog severities: 3 error, 4 warning, 6 informational, 7 debug. The last
  // entry is the accept_error summary, which is logged at warn and follows the four events.
  const std::vector<std::string> prefixes{"<3>ts=", "<4>ts=", "<6>ts=", "<7>ts=", "<4>ts="};
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(prefixes[i])) << lines[i];
}

}  // namespace
}  // namespace zantvelk
