#include "server/ops/event_log.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace zantvelk::log {
namespace {

// Indexed by the numeric value of Level, so the order must match the enum; parse_level() and
// level_name() both rely on it.
constexpr std::array<std::string_view, 4> LEVEL_NAMES{"error", "warn", "info", "debug"};

spdlog::level::level_enum spdlog_level(Level level) {
  switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
  }
  return spdlog::level::info;
}

struct SummaryKind {
  std::string_view event;
  std::string_view what;  // the fields that tell the kinds of one event apart
};

constexpr std::array<SummaryKind, SUMMARY_KINDS> SUMMARY_KIND_TABLE{{
    {"admission_refused", "limit=server"},
    {"admission_refused", "limit=address"},
    {"tls_handshake_failed", "kind=not_tls"},
    {"tls_handshake_failed", "kind=unsupported_protocol"},
    {"tls_handshake_failed", "kind=no_shared_cipher"},
    {"tls_handshake_failed", "kind=certificate_rejected"},
    {"tls_handshake_failed", "kind=closed"},
    {"tls_handshake_failed", "kind=other"},
    {"tls_handshake_failed", "reason=timeout"},
    {"accept_error", ""},
    {"foreign_protocol", "protocol=http"},
    {"foreign_protocol", "protocol=tls"},
    {"frame_budget_closed", ""},
    {"request_rate_limited", ""},
}};

// Addresses a tally tracks to find the top ones: the "space-saving" count,
// where a new address takes the place of the least counted one and inherits its
// count. Any address with more than 1/TRACKED of the events is sure to be held,
// and the counts of the top ones are never under their true share.
constexpr std::size_t TRACKED_ADDRESSES = 8;
// A reason text longer than this is cut: a line stays short whatever the peer sent.
constexpr std::size_t MAX_REASON_LENGTH = 120;

// What one kind counted since its last line. Locked briefly per event: a
// summarised event is already the end of a connection (an accept and a close),
// which costs far more than an uncontended lock.
struct Tally {
  std::mutex mutex;
  std::uint64_t count = 0;
  int last_error = 0;
  std::string last_reason;
  std::optional<boost::asio::ip::tcp::endpoint> last_peer;
  struct Tracked {
    boost::asio::ip::address address;
    std::uint64_t count = 0;
  };
  std::array<Tracked, TRACKED_ADDRESSES> tracked{};
  std::size_t tracking = 0;

  void note(const boost::asio::ip::address& a) {
    for (std::size_t i = 0; i < tracking; ++i) {
      if (tracked[i].address == a) {
        ++tracked[i].count;
        return;
      }
    }
    if (tracking < tracked.size()) {
      tracked[tracking++] = {a, 1};
      return;
    }
    auto least = std::min_element(tracked.begin(), tracked.end(),
                                  [](const Tracked& x, const Tracked& y) { return x.count < y.count; });
    *least = {a, least->count + 1};
  }

  void reset() {
    count = 0;
    last_error = 0;
    last_reason.clear();
    last_peer.reset();
    tracking = 0;
  }
};

std::array<Tally, SUMMARY_KINDS>& tallies() {
  static auto* t = new std::array<Tally, SUMMARY_KINDS>;  // never destroyed: threads may count during exit
  return *t;
}

// Where lines go: standard error or a file, each line written whole and flushed
// at once (a journal or a pipe sees it as it comes).
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LineSink(std::FILE* file, bool owned, bool priority_prefix)
      : file_(file), owned_(owned), priority_prefix_(priority_prefix) {}
  ~LineSink() override {
    if (owned_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    if (priority_prefix_) {
      const std::string_view prefix = syslog_prefix(msg.level);
      formatted.append(prefix.data(), prefix.data() + prefix.size());
    }
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
  }
  void flush_() override { std::fflush(file_); }

 private:
  static std::string_view syslog_prefix(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::critical:
      case spdlog::level::err: return "<3>";
      case spdlog::level::warn: return "<4>";
      case spdlog::level::info: return "<6>";
      default: return "<7>";
    }
  }

  std::FILE* file_;
  bool owned_;
  bool priority_prefix_;
};

// The writer: spdlog's asynchronous logger over one thread, and a thread of our
// own that writes the summaries once a second.
struct Writer {
  std::shared_ptr<LineSink> sink;
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;
  // Guards `stopping`; the counters above are atomics and do not need it.
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::thread summaries;
};

std::unique_ptr<Writer> writer;
std::uint64_t dropped_at_stop = 0;

void queue_line(Level level, const std::string& line) {
  writer->logger->log(spdlog_level(level), spdlog::string_view_t(line.data(), line.size()));
}

// One buffer per thread, which keeps its capacity between lines. The next call on the same thread
// clears it, so a line must be queued before another is begun; the asynchronous logger copies the
// text into its queue.
std::string& line_buffer() {
  thread_local std::string line;
  line.clear();
  return line;
}

void append_top(std::string& line, Tally& t) {
  std::array<Tally::Tracked*, TRACKED_ADDRESSES> order{};
  for (std::size_t i = 0; i < t.tracking; ++i) order[i] = &t.tracked[i];
  const std::size_t shown = std::min(t.tracking, SUMMARY_TOP_ADDRESSES);
  std::partial_sort(order.begin(), order.begin() + shown, order.begin() + t.tracking,
                    [](const Tally::Tracked* x, const Tally::Tracked* y) { return x->count > y->count; });
  line += " top=";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) line += ',';
    line += order[i]->address.to_string();
    line += '*';
    line += std::to_string(order[i]->count);
  }
}

void write_summaries() {
  for (int k = 0; k < SUMMARY_KINDS; ++k) {
    Tally& t = tallies()[k];
    std::string& line = line_buffer();
    const SummaryKind& kind = SUMMARY_KIND_TABLE[k];
    const Level level = summary_level(static_cast<Summary>(k));
    {
      std::lock_guard lock(t.mutex);
      if (t.count == 0) continue;
      line += "level=";
      line += level_name(level);
      line += " event=";
      line += kind.event;
      if (!kind.what.empty()) {
        line += ' ';
        line += kind.what;
      }
      line += " count=";
      line += std::to_string(t.count);
      if (t.last_error != 0) {
        line += " last_error=";
        append_value(line, std::system_category().message(t.last_error));
      }
      if (!t.last_reason.empty()) {
        line += " reason=";
        append_value(line, t.last_reason);
      }
      if (t.last_peer) Field("peer", *t.last_peer).append_to(line);
      if (t.tracking > 0) append_top(line, t);
      t.reset();
    }
    queue_line(level, line);
  }
}

void run_summaries(Writer& w) {
  std::unique_lock lock(w.mutex);
  while (!w.stopping) {
    // The wait releases the mutex while it sleeps. A timeout leads to a normal round; a stop ends
    // the sleep early and falls through to the last round.
    w.wake.wait_for(lock, std::chrono::seconds(1), [&w] { return w.stopping; });
    if (w.stopping) break;
    write_summaries();
  }
  // The last round, also when the stop came before this thread first ran:
  // what was counted until then is still written.
  write_summaries();
}

void append_hex(std::string& out, const std::uint8_t* bytes, std::size_t n) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  for (std::size_t i = 0; i < n; ++i) {
    out += DIGITS[bytes[i] >> 4];
    out += DIGITS[bytes[i] & 0xf];
  }
}

const std::array<std::uint8_t, 32>& tag_key() {
  // Initialised once, even if several threads arrive together. Without random bytes the process
  // aborts rather than make tags under a predictable key.
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) std::abort();
    return k;
  }();
  return key;
}

void append_endpoint(std::string& line, const boost::asio::ip::address& a, std::uint16_t port) {
  // Brackets keep the address's own colons apart from the port: [2001:db8::1]:443.
  if (a.is_v6()) {
    line += '[';
    line += a.to_string();
    line += ']';
  } else {
    line += a.to_string();
  }
  line += ':';
  line += std::to_string(port);
}

}  // namespace

// The match is exact and case-sensitive, so "INFO" gives nothing.
std::optional<Level> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < LEVEL_NAMES.size(); ++i) {
    if (text == LEVEL_NAMES[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

std::string_view level_name(Level level) { return LEVEL_NAMES[static_cast<std::size_t>(level)]; }

void append_value(std::string& line, std::string_view value) {
  bool bare = !value.empty();
  for (const char c : value) {
    // As unsigned, UTF-8 bytes from 0x80 up are not mistaken for control characters where char is
    // signed, so they pass through unquoted and unescaped.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '=' || c == '"' || c == '\\') {
      bare = false;
      break;
    }
  }
  if (bare) {
    line += value;
    return;
  }
  line += '"';
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\t') {
      line += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Remaining control bytes become two hex digits: a carriage return is written as \x0d.
      line += "\\x";
      append_hex(line, &u, 1);
    } else {
      line += c;
    }
  }
  line += '"';
}

void Field::append_to(std::string& line) const {
  line += ' ';
  line += key_;
  line += '=';
  // kind_ tells which union member the constructor set; reading a different one would be
  // undefined. Text carries its own length because it need not end in a null.
  switch (kind_) {
    case Kind::text:
      append_value(line, std::string_view(text_, text_size_));
      break;
    case Kind::signed_number:
      line += std::to_string(signed_);
      break;
    case Kind::unsigned_number:
      line += std::to_string(unsigned_);
      break;
    case Kind::tcp_endpoint:
      append_endpoint(line, tcp_->address(), tcp_->port());
      break;
    case Kind::udp_endpoint:
      append_endpoint(line, udp_->address(), udp_->port());
      break;
    case Kind::address:
      line += address_->to_string();
      break;
    case Kind::token:
      line += token_tag(*token_);
      break;
  }
}

void write(Level level, std::string_view event, std::initializer_list<Field> fields) {
  std::string& line = line_buffer();
  line += "level=";
  line += level_name(level);
  line += " event=";
  line += event;
  for (const Field& f : fields) f.append_to(line);
  queue_line(level, line);
}

void count_summarised(Summary kind, const SummaryDetail& detail) {
  Tally& t = tallies()[static_cast<std::size_t>(kind)];
  std::lock_guard lock(t.mutex);
  ++t.count;
  if (detail.error != 0) t.last_error = detail.error;
  if (!detail.reason.empty()) t.last_reason.assign(detail.reason.substr(0, MAX_REASON_LENGTH));
  if (detail.peer) {
    t.last_peer = *detail.peer;
    t.note(detail.peer->address());
  }
}

bool stderr_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  struct stat st{};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &device, &inode, &rest) != 2) return false;
  return device == static_cast<unsigned long long>(st.st_dev) && inode == static_cast<unsigned long long>(st.st_ino);
}

std::string token_tag(const SessionToken& token) {
  const auto& key = tag_key();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), token.data(), token.size(), mac.data(),
            &mac_len)) {
    return "unknown";
  }
  std::string tag;
  // Four of the 32 MAC bytes make the eight hex digits of the tag.
  append_hex(tag, mac.data(), 4);
  return tag;
}

std::optional<std::string> start(const Options& options) {
  stop();
  auto w = std::make_unique<Writer>();
  std::FILE* file = stderr;
  if (!options.path.empty()) {
    file = std::fopen(options.path.c_str(), "w");
    if (!file) return options.path + ": " + std::system_category().message(errno);
  }
  w->sink = std::make_shared<LineSink>(file, file != stderr, options.priority_prefix);
  try {
    w->pool = std::make_shared<spdlog::details::thread_pool>(options.queue_lines, 1);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  spdlog::sink_ptr sink = w->sink;
  // The time is taken when the event is queued and written out by the writer.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("ts=%Y-%m-%dT%H:%M:%S.%eZ %v",
                                                                  spdlog::pattern_time_type::utc));
  w->logger = std::make_shared<spdlog::async_logger>("zantvelk", std::move(sink), w->pool,
                                                     spdlog::async_overflow_policy::overrun_oldest);
  w->logger->set_level(spdlog::level::trace);  // the threshold is ours
  tag_key();                                   // drawn now, not on the first relay
  for (Tally& t : tallies()) {
    std::lock_guard lock(t.mutex);
    t.reset();
  }
  dropped_at_stop = 0;
  writer = std::move(w);
  detail::threshold.store(static_cast<int>(options.level));
  writer->summaries = std::thread([&w = *writer] { run_summaries(w); });
  return std::nullopt;
}

void stop() {
  if (!writer) return;
  {
    std::lock_guard lock(writer->mutex);
    writer->stopping = true;
  }
  writer->wake.notify_all();
  writer->summaries.join();  // its last round writes what was still counted
  detail::threshold.store(-1);
  writer->logger->flush();
  dropped_at_stop = writer->pool->overrun_counter();
  // The pool's destructor lets its thread write every queued line, then joins
  // it (the logger holds the pool only weakly). The queued lines hold the
  // logger, so it goes last: its final release happens here, after the join,
  // not on the pool's thread inside the library.
  writer->pool.reset();
  writer->logger.reset();
  writer.reset();
}

std::uint64_t dropped_lines() {
  if (writer) return writer->pool->overrun_counter();
  return dropped_at_stop;
}

}  // namespace zantvelk::log
