#pragma once
// The operator's event log: one logfmt line per event on standard error, e.g.
//   ts=2026-12-20T10:00:00.123Z level=info event=registered velk=761709175 peer=203.0.113.5:40112 gen=7
// Off unless ZANTVELK_LOG names a level. Off, an event costs one predictable
// branch on a relaxed load of the threshold (bench_ops: about 2 ns with its
// fields); on, the line is formatted on the calling thread and
// queued to a writer thread through a bounded queue that drops the oldest line
// (and counts it) rather than ever making a session wait.
//
// What must never reach a line: the relay key, the TLS password, signatures and
// session tokens. A token passed as a field is written only as its keyed tag
// (`token_tag`), which ties a relay's start to its end but cannot be turned back
// into the token.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "proto/session_token.hpp"

namespace zantvelk::log {

enum class Level : int { error = 0, warn = 1, info = 2, debug = 3 };

// "error", "warn", "info" or "debug"; nothing for any other text.
std::optional<Level> parse_level(std::string_view text);
std::string_view level_name(Level level);

namespace detail {
// -1: off. A relaxed load is a plain load: the hot path pays one compare.
inline std::atomic<int> threshold{-1};
}  // namespace detail

inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::threshold.load(std::memory_order_relaxed);
}

// One key=value pair. It refers to its value (the call's full expression keeps
// that alive) and formats it only when the line is written.
class Field {
 public:
  Field(std::string_view key, std::string_view text)
      : key_(key), kind_(Kind::text), text_size_(text.size()), text_(text.data()) {}
  Field(std::string_view key, const std::string& text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, const char* text) : Field(key, std::string_view(text)) {}
  Field(std::string_view key, bool flag) : Field(key, std::string_view(flag ? "true" : "false")) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Field(std::string_view key, T number) : key_(key) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::signed_number;
      signed_ = number;
    } else {
      kind_ = Kind::unsigned_number;
      unsigned_ = number;
    }
  }
  // Written in whole milliseconds.
  template <class Rep, class Period>
  Field(std::string_view key, std::chrono::duration<Rep, Period> d)
      : key_(key), kind_(Kind::signed_number),
        signed_(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) {}
  Field(std::string_view key, const boost::asio::ip::tcp::endpoint& e)
      : key_(key), kind_(Kind::tcp_endpoint), tcp_(&e) {}
  Field(std::string_view key, const boost::asio::ip::udp::endpoint& e)
      : key_(key), kind_(Kind::udp_endpoint), udp_(&e) {}
  Field(std::string_view key, const boost::asio::ip::address& a)
      : key_(key), kind_(Kind::address), address_(&a) {}
  // Written as token_tag(token), never as the token.
  Field(std::string_view key, const SessionToken& token) : key_(key), kind_(Kind::token), token_(&token) {}

  // Appends " key=value" to `line`, quoting the value when it needs it.
  void append_to(std::string& line) const;

 private:
  enum class Kind { text, signed_number, unsigned_number, tcp_endpoint, udp_endpoint, address, token };
  std::string_view key_;
  Kind kind_ = Kind::text;
  std::size_t text_size_ = 0;
  union {
    const char* text_;
    std::int64_t signed_;
    std::uint64_t unsigned_;
    const boost::asio::ip::tcp::endpoint* tcp_;
    const boost::asio::ip::udp::endpoint* udp_;
    const boost::asio::ip::address* address_;
    const SessionToken* token_;
  };
};

// Formats and queues the line. Call through event(), which checks the level.
[[gnu::cold]] void write(Level level, std::string_view event, std::initializer_list<Field> fields);

inline void event(Level level, std::string_view name, std::initializer_list<Field> fields = {}) {
  if (enabled(level)) [[unlikely]]
    write(level, name, fields);
}

// Events a flood could repeat thousands of times a second. Each kind is written
// at most once a second, as one line with the count since the last one, the
// last peer and reason, and the addresses that caused most of them.
enum class Summary : int {
  admission_server,   // no free connection slot
  admission_address,  // the address already holds its maximum of connections
  // TLS handshakes that failed, by the kind of failure (see TlsFailure)
  tls_not_tls,
  tls_unsupported_protocol,
  tls_no_shared_cipher,
  tls_certificate_rejected,
  tls_closed,
  tls_other,
  tls_handshake_timed_out,
  accept_error,
  // a plain port's first bytes were another protocol
  foreign_http,
  foreign_tls,
  frame_budget_closed,   // a connection closed by the shared frame budget
  request_rate_limited,  // a brokering or wake over its sender's or target's rate
};
inline constexpr int SUMMARY_KINDS = 14;

constexpr Level summary_level(Summary kind) {
  switch (kind) {
    case Summary::admission_server:
    case Summary::admission_address:
    case Summary::accept_error:
    case Summary::frame_budget_closed:
    case Summary::request_rate_limited:
      return Level::warn;
    case Summary::foreign_http:
    case Summary::foreign_tls:
      return Level::debug;
    default:
      return Level::info;  // TLS: clients without --tls, scanners
  }
}

inline bool summary_enabled(Summary kind) { return enabled(summary_level(kind)); }

// What one occurrence tells beyond its kind. `peer`: who caused it (its address
// counts towards the top addresses); `reason`: a text such as OpenSSL's reason;
// `error`: an errno value. The last of each is written.
struct SummaryDetail {
  const boost::asio::ip::tcp::endpoint* peer = nullptr;
  std::string_view reason;
  int error = 0;
};

void count_summarised(Summary kind, const SummaryDetail& detail);
inline void summarised(Summary kind, int error = 0) {
  if (summary_enabled(kind)) [[unlikely]]
    count_summarised(kind, SummaryDetail{nullptr, {}, error});
}
// Ask summary_enabled first when `reason` costs something to make.
inline void summarised(Summary kind, const boost::asio::ip::tcp::endpoint& peer, std::string_view reason = {}) {
  if (summary_enabled(kind)) [[unlikely]]
    count_summarised(kind, SummaryDetail{&peer, reason, 0});
}

// The addresses a summary line names, most frequent first.
inline constexpr std::size_t SUMMARY_TOP_ADDRESSES = 3;

// The first 8 hex digits of HMAC-SHA-256 of the token under a key drawn at random
// when the process starts: the same token gives the same tag within one run.
std::string token_tag(const SessionToken& token);

// Quotes a value as logfmt needs: bare when it holds no space, '=', '"', '\' or
// control character and is not empty; otherwise in double quotes with '"' and
// '\' escaped and control characters as \n, \t or \xNN.
void append_value(std::string& line, std::string_view value);

struct Options {
  Level level = Level::info;
  std::string path;                // empty: standard error
  std::size_t queue_lines = 8192;  // lines waiting for the writer before the oldest is dropped
  // Each line begins with its syslog priority ("<3>" error, "<4>" warn, "<6>"
  // info, "<7>" debug), as journald reads it from a service's standard error.
  bool priority_prefix = false;
};

// True when standard error is the journal's stream: JOURNAL_STREAM, which
// systemd sets to "DEVICE:INODE" of the stream it connects, names the
// descriptor standard error is now (not one inherited from an ancestor and
// since redirected).
bool stderr_is_journal();

// Starts the writer (and the once-a-second summary writer). Call before any
// thread logs. Gives an error text when the sink cannot be opened.
std::optional<std::string> start(const Options& options);

// Writes what is summarised and queued, stops both threads, and switches logging
// off. Call after every thread that logs has stopped. Harmless when not started.
void stop();

// Lines dropped because the queue was full, since start.
std::uint64_t dropped_lines();

}  // namespace zantvelk::log
