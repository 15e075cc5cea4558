/*
 * Maps the server's refusal texts to exit codes and holds the printable meaning of each code. Two
 * constant tables carry the data: one is searched by text when a refusal arrives, the other is
 * handed out whole for display. A new refusal needs an enum value and a row in both tables, or it
 * is reported as OtherServerError or lacks a description.
 */
#include "tools/velk_exit_codes.hpp"

#include <array>
#include <utility>

#include "proto/refusals.hpp"

namespace zantvelk::velk {

namespace {

// The size is written by hand and must equal the number of rows. Too many rows fail to compile,
// but too few leave an empty text paired with code 0, so an empty refusal would count as Ok.
constexpr std::array<std::pair<std::string_view, ExitCode>, 10> REFUSALS{{
    {refusal::UNEXPECTED_INITIAL_MESSAGE, ExitCode::UnexpectedInitialMessage},
    {refusal::INVALID_RELAY_KEY, ExitCode::InvalidRelayKey},
    {refusal::TIMESTAMP_REQUIRED, ExitCode::TimestampRequired},
    {refusal::INVALID_OWNERSHIP_SIGNATURE, ExitCode::InvalidOwnershipSignature},
    {refusal::ID_HELD_BY_OTHER_KEY, ExitCode::IdTakenByOtherKey},
    {refusal::TARGET_OFFLINE, ExitCode::TargetOffline},
    {refusal::TARGET_UNREACHABLE, ExitCode::TargetUnreachable},
    {refusal::INVALID_RELAY_TOKEN, ExitCode::InvalidRelayToken},
    {refusal::INVALID_FALLBACK_TOKEN, ExitCode::InvalidFallbackToken},
    {refusal::RELAY_HANDSHAKE_TIMED_OUT, ExitCode::RelayHandshakeTimedOut},
}};

// Rows run from 0 to 21 in enum order, which is kept by hand: nothing here sorts or checks them.
// The size must grow with each new row, as a spare entry would show up as a second code 0 without
// a meaning.
constexpr std::array<ExitCodeDescription, 22> TABLE{{
    {ExitCode::Ok, "success"},
    {ExitCode::Failure, "connection lost, protocol violation or I/O error"},
    {ExitCode::Usage, "usage error"},
    {ExitCode::Unreachable, "server unreachable (resolution failed, refused, no route)"},
    {ExitCode::TimedOut, "timed out connecting or waiting for an answer"},
    {ExitCode::TlsFailed, "TLS handshake or certificate verification failed"},
    {ExitCode::KeyFile, "key file missing, unreadable or invalid; keygen target exists"},
    {ExitCode::NotAllOnline, "query: at least one queried Velk is offline"},
    {ExitCode::HelperOffline, "wake: the helper Velk is offline"},
    {ExitCode::HelperUnreachable, "wake: the helper Velk is unreachable"},
    {ExitCode::UnexpectedInitialMessage, "server: unexpected initial message"},
    {ExitCode::InvalidRelayKey, "server: invalid relay access key"},
    {ExitCode::TimestampRequired, "server: signed relay registration with valid timestamp required"},
    {ExitCode::InvalidOwnershipSignature, "server: invalid Velk ID ownership signature"},
    {ExitCode::IdTakenByOtherKey, "server: Velk ID is actively registered to another identity key"},
    {ExitCode::TargetOffline, "server: target Velk ID is offline"},
    {ExitCode::TargetUnreachable, "server: target peer unreachable"},
    {ExitCode::InvalidRelayToken, "server: invalid or expired relay token"},
    {ExitCode::InvalidFallbackToken, "server: invalid fallback relay session token"},
    {ExitCode::RelayHandshakeTimedOut, "server: relay handshake timed out"},
    {ExitCode::OtherServerError, "server: any other error text"},
    {ExitCode::KeyInUse, "online: another online runs with this key file"},
}};

}  // namespace

// Compares the whole text, case included, so even a trailing space leads to OtherServerError. The
// text of TARGET_OFFLINE, for instance, gives TargetOffline, which is 15.
ExitCode exit_code_for_refusal(std::string_view server_text) {
  for (const auto& [text, code] : REFUSALS) {
    if (text == server_text) return code;
  }
  return ExitCode::OtherServerError;
}

// The span points into a constant with static lifetime, so callers may keep it.
std::span<const ExitCodeDescription> exit_code_table() { return TABLE; }

}  // namespace zantvelk::velk
