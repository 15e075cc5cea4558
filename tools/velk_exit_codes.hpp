#pragma once
// Exit codes of zantvelk-velk. Every refusal text the server can send has its own
// code, so scripts can tell "target offline" from "wrong relay key" without
// parsing stderr. The table below is also what --help and the man page print.

#include <span>
#include <string_view>

namespace zantvelk::velk {

enum class ExitCode : int {
  Ok = 0,
  Failure = 1,            // connection lost mid-exchange, protocol violation, I/O error
  Usage = 2,              // bad command line
  Unreachable = 3,        // name resolution failed, connection refused or unreachable
  TimedOut = 4,           // no connection or no answer within the time limit
  TlsFailed = 5,          // TLS handshake or certificate verification failed
  KeyFile = 6,            // key file missing, unreadable, invalid or already there (keygen)
  NotAllOnline = 7,       // query: at least one queried Velk is offline
  HelperOffline = 8,      // wake: the helper Velk is not registered
  HelperUnreachable = 9,  // wake: the helper's session has gone
  // One per ServerError text.
  UnexpectedInitialMessage = 10,
  InvalidRelayKey = 11,
  TimestampRequired = 12,
  InvalidOwnershipSignature = 13,
  IdTakenByOtherKey = 14,
  TargetOffline = 15,
  TargetUnreachable = 16,
  InvalidRelayToken = 17,
  InvalidFallbackToken = 18,
  RelayHandshakeTimedOut = 19,
  OtherServerError = 20,  // a ServerError text this client does not know
  KeyInUse = 21,          // online: another online holds the lock on this key file
};

inline int to_int(ExitCode code) { return static_cast<int>(code); }

// The exit code for the text of a ServerError.
ExitCode exit_code_for_refusal(std::string_view server_text);

struct ExitCodeDescription {
  ExitCode code;
  std::string_view meaning;
};

// Every exit code with a one-line meaning, in numeric order.
std::span<const ExitCodeDescription> exit_code_table();

}  // namespace zantvelk::velk
