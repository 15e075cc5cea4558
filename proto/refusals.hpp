#pragma once
// The fixed texts of the ServerError refusals. The server writes them and the
// companion tools read them back, so they are spelled once, here.

#include <string_view>

namespace zantvelk::refusal {

inline constexpr std::string_view UNEXPECTED_INITIAL_MESSAGE = "unexpected initial message";
inline constexpr std::string_view INVALID_RELAY_KEY = "invalid relay access key";
inline constexpr std::string_view TIMESTAMP_REQUIRED = "signed relay registration with valid timestamp required";
inline constexpr std::string_view INVALID_OWNERSHIP_SIGNATURE = "invalid Velk ID ownership signature";
inline constexpr std::string_view ID_HELD_BY_OTHER_KEY = "Velk ID is actively registered to another identity key";
inline constexpr std::string_view TARGET_OFFLINE = "target Velk ID is offline";
inline constexpr std::string_view TARGET_UNREACHABLE = "target peer unreachable";
inline constexpr std::string_view INVALID_FALLBACK_TOKEN = "invalid fallback relay session token";
inline constexpr std::string_view RELAY_HANDSHAKE_TIMED_OUT = "relay handshake timed out";
inline constexpr std::string_view INVALID_RELAY_TOKEN = "invalid or expired relay token";

}  // namespace zantvelk::refusal
